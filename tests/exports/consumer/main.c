/* Asks the installed token library for its configuration state through the public header. */
#include <orv/skf.h>
#include <stdio.h>

int main(void) {
    ULONG len = 0;
    if (ORV_ExtGetConfigStatus(NULL, &len) != SAR_OK || len == 0) return 1;
    printf("configuration text of %u bytes\n", (unsigned)len);
    return 0;
}
