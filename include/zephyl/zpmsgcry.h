/* The encrypted-payload wrapper: frames the output of an application's
 * cipher procedure so that it can travel as a ZPMSG_ENCRYPTED value.
 *
 * The system encrypts nothing itself. A wrapper is a 4-byte total length
 * (header included), the magic 0x9955EEBB, one byte naming what was wrapped
 * (ZPMSG_MSG or ZPMSG_OPAQUE) and then the cipher's output; the plain payload
 * is never stored.
 *
 * This is a public header: it includes only public headers and the C
 * standard library, and compiles as C and as C++.
 *
 * Ownership: the caller owns the wrapper, the payload and every output
 * buffer; nothing here allocates. The closure is passed through untouched.
 *
 * Loop rule: no state is kept; a cipher procedure runs inside the call that
 * was given it and must not write more than outSize bytes.
 *
 *   1. Every operation returns a result code of zephyl/zperr.h, 0 for
 *      success; a failure leaves the wrapper header (zpmsg_Encrypt) or the
 *      out-arguments (zpmsg_Decrypt) unwritten.
 *   2. The session is only handed to the cipher procedure and may be NULL
 *      when the procedure allows it; no other pointer may be NULL.
 *   3. A wrapper read from a message that zpmsg_Validate accepted is safe to
 *      open: its length agrees with its field.
 */
#ifndef ZEPHYL_ZPMSGCRY_H
#define ZEPHYL_ZPMSGCRY_H

#include <stdint.h>

#include "zephyl/zperr.h"
#include "zephyl/zpexport.h"
#include "zephyl/zptypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZPMSG_CRYPT_MAGIC 0x9955EEBBu
#define ZPMSG_CRYPT_HEADER_SIZE 9u

/* Transforms inLength bytes at in into out (outSize bytes) and returns the
 * number of bytes written; 0 means failure. The same form serves both
 * directions. */
typedef uint32_t (*CipherProc)(Session *session, const void *in, uint32_t inLength, void *out,
                               uint32_t outSize, void *closure);

/* Wraps innerSize bytes of innerData (innerType ZPMSG_OPAQUE) or a whole
 * message (innerType ZPMSG_MSG; its own length is used) into wrapper, a
 * buffer of wrapperSize bytes. 0; ZP_NO_SPACE when wrapperSize is 8 or less
 * or the procedure produced nothing; ZP_INVALID_ARG for another innerType;
 * ZP_INIT_FAILURE for a message without its magic. */
ZP_EXPORT int32_t zpmsg_Encrypt(Session *session, void *wrapper, uint32_t wrapperSize,
                                uint32_t innerType, uint32_t innerSize, const void *innerData,
                                CipherProc cipher, void *closure);

/* Opens a wrapper into out (outSize bytes): 0 with the inner type as stored
 * and the number of bytes written, or ZP_INVALID_DATA for a damaged wrapper
 * or a procedure that produced nothing. */
ZP_EXPORT int32_t zpmsg_Decrypt(Session *session, const void *wrapper, uint32_t *innerType,
                                uint32_t *innerSize, void *out, uint32_t outSize, CipherProc cipher,
                                void *closure);

/* The wrapper's total length. 0; ZP_INVALID_DATA without the magic (length
 * untouched) or for a length below 9 (the length is still handed back). */
ZP_EXPORT int32_t zpmsg_CryptLength(Session *session, const void *wrapper, uint32_t *length);

/* SAMPLE ONLY, NO SECRECY. These two procedures exclusive-or every byte with
 * one fixed constant, so anyone can undo them; they show the shape of a
 * CipherProc and nothing in the system uses them unless an application
 * passes them. Either one reverses the other. */
ZP_EXPORT uint32_t zpmsg_SimpleEncrypt(Session *session, const void *in, uint32_t inLength,
                                       void *out, uint32_t outSize, void *closure);
ZP_EXPORT uint32_t zpmsg_SimpleDecrypt(Session *session, const void *in, uint32_t inLength,
                                       void *out, uint32_t outSize, void *closure);

#ifdef __cplusplus
}
#endif

#endif
