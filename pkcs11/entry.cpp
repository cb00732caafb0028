// The module's one export: PKCS#11 programs find everything else through the function list.
#include "pkcs11/edge.h"
#include "pkcs11/functions.h"
#include "pkcs11/module.h"

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR function_list) {
    // Every program asks for the list before its first C_Initialize.
    orv::p11::UseLibraryEdgeUnlessSet(&orv::p11::LibraryEdge());
    return orv::p11::fn::GetFunctionList(function_list);
}
