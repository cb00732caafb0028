/* reader.h - the reader driver interface (libORV_Reader.so / ORV_Reader.dll).
 *
 * The token and management libraries load the driver at run time and reach every reader and
 * card through these ten functions. A reader is addressed by a pointer to its 520-byte record,
 * which the driver fills during listing and the libraries hand back unchanged; a card
 * connection by the 32-bit handle that ORV_ICC_Reader_Connect gave out. Lengths are passed by
 * reference: in, the capacity of the area; out, the number of bytes written. */
#ifndef ORV_READER_H
#define ORV_READER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define ORV_READER_API __stdcall
#else
#define ORV_READER_API
#endif

/* The DLL exports through its module-definition file (undecorated names, fixed ordinals). */
#if defined(_WIN32)
#define ORV_READER_EXPORT
#else
#define ORV_READER_EXPORT __attribute__((visibility("default")))
#endif

#define ORV_READER_RECORD_SIZE 520
#define ORV_READER_NAME_MAX 256 /* room for the name and its NUL in a record */

/* One reader as the driver describes it: the NUL-terminated name first, the rest the
 * driver's own. */
typedef struct ReaderRecord {
    char name[ORV_READER_NAME_MAX];
    uint8_t driverData[ORV_READER_RECORD_SIZE - ORV_READER_NAME_MAX];
} ReaderRecord;

#ifdef __cplusplus
static_assert(sizeof(ReaderRecord) == ORV_READER_RECORD_SIZE, "ReaderRecord is 520 bytes");
#else
_Static_assert(sizeof(ReaderRecord) == ORV_READER_RECORD_SIZE, "ReaderRecord is 520 bytes");
#endif

/* Results of the functions other than Transmit: 0 for success, otherwise one of these. */
#define ORV_READER_OK 0
#define ORV_READER_E_BAD_ARGUMENT 1 /* null pointer, empty command, no room where bytes are due */
#define ORV_READER_E_NO_READER 2    /* no reader of that name */
#define ORV_READER_E_NO_CARD 3      /* the reader holds no card, or the card does not answer */
#define ORV_READER_E_AREA_TOO_SMALL \
    4                                /* the caller's area cannot take the answer; nothing written */
#define ORV_READER_E_NO_CONNECTION 5 /* the handle is not (or no longer) an open connection */
#define ORV_READER_E_NO_MODULE 6     /* the security module's key or certificate is not set */
#define ORV_READER_E_UNAVAILABLE \
    7 /* the reader system cannot be reached (pcsc-lite, pcscd, store) */
#define ORV_READER_E_CARD_REFUSED 8 /* the card or reader refused or broke off the exchange */
#define ORV_READER_E_INTERNAL 9     /* anything unexpected */
#define ORV_READER_E_CARD_BUSY 10   /* another program held the card past the wait: try later */

/* Result of ORV_ICC_Reader_Transmit: 0 for 90 00, otherwise SW1*256+SW2; 0xFF00..0xFFFF
 * mean the command never reached the card or no answer came back: 0xFF00 + one of the
 * results above. */
#define ORV_READER_TRANSPORT_MIN 0xFF00

/* Lists readers: present != 0 asks only for readers with a card. *count: in capacity in
 * records, out records written. 0 on success. */
typedef int32_t(ORV_READER_API* PFN_ORV_ICC_Reader_ListReaders)(uint32_t present,
                                                                ReaderRecord* readers,
                                                                uint32_t* count);
/* Describes the driver; never called by the libraries. */
typedef int32_t(ORV_READER_API* PFN_ORV_ICC_Reader_GetInfo)(void);
/* Powers the reader's card and writes its answer-to-reset. 0 when a card answered. */
typedef int32_t(ORV_READER_API* PFN_ORV_ICC_Reader_CardPowerOn)(ReaderRecord* reader, uint8_t* atr,
                                                                uint32_t* atrLen);
/* Powers the card off; never called by the libraries. */
typedef int32_t(ORV_READER_API* PFN_ORV_ICC_Reader_CardPowerOff)(void);
/* Reader status; never called by the libraries. */
typedef int32_t(ORV_READER_API* PFN_ORV_ICC_Reader_GetStatus)(void);
/* Opens a connection to the reader's card; the handle stays valid until DisConnect. */
typedef int32_t(ORV_READER_API* PFN_ORV_ICC_Reader_Connect)(ReaderRecord* reader, uint32_t* handle);
/* Closes a connection; its result is not looked at. */
typedef int32_t(ORV_READER_API* PFN_ORV_ICC_Reader_DisConnect)(uint32_t handle);
/* Sends one command APDU; the response area receives the data bytes without the status word,
 * which comes back as the result. */
typedef int32_t(ORV_READER_API* PFN_ORV_ICC_Reader_Transmit)(uint32_t handle,
                                                             const uint8_t* command,
                                                             uint16_t commandLen, uint8_t* response,
                                                             uint32_t* responseLen);
/* The reader security module's authentication data over a card challenge (at most 64 bytes). */
typedef int32_t(ORV_READER_API* PFN_ORV_ICC_Reader_ESAM_ComputeAuthenticateData)(
    ReaderRecord* reader, const uint8_t* challenge, uint32_t challengeLen, uint8_t* out,
    uint32_t* outLen);
/* The reader security module's certificate; the libraries use its first 150 bytes. */
typedef int32_t(ORV_READER_API* PFN_ORV_ICC_Reader_ESAM_ExportCert)(ReaderRecord* reader,
                                                                    uint8_t* out, uint32_t* outLen);

#ifndef ORV_READER_NO_PROTOTYPES
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_ListReaders(uint32_t present,
                                                                    ReaderRecord* readers,
                                                                    uint32_t* count);
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_GetInfo(void);
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_CardPowerOn(ReaderRecord* reader,
                                                                    uint8_t* atr, uint32_t* atrLen);
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_CardPowerOff(void);
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_GetStatus(void);
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_Connect(ReaderRecord* reader,
                                                                uint32_t* handle);
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_DisConnect(uint32_t handle);
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_Transmit(uint32_t handle,
                                                                 const uint8_t* command,
                                                                 uint16_t commandLen,
                                                                 uint8_t* response,
                                                                 uint32_t* responseLen);
ORV_READER_EXPORT int32_t ORV_READER_API
ORV_ICC_Reader_ESAM_ComputeAuthenticateData(ReaderRecord* reader, const uint8_t* challenge,
                                            uint32_t challengeLen, uint8_t* out, uint32_t* outLen);
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_ESAM_ExportCert(ReaderRecord* reader,
                                                                        uint8_t* out,
                                                                        uint32_t* outLen);
#endif

#ifdef __cplusplus
}
#endif

#endif /* ORV_READER_H */
