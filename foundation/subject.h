/* Subjects in internal form (Subj).
 *
 * A Subj is a self-measuring big-endian byte string, written and read at any
 * alignment:
 *   u16 total length (header included) | u8 token count |
 *   per token: u8 (characters + 2) | the characters | NUL
 * so every token's characters can be used in place as a C string. "HI.World"
 * is 00 0e 02 04 48 49 00 07 57 6f 72 6c 64 00; the empty Subj is 00 03 00.
 * "*" and ">" are ordinary tokens here; only the subscription tree gives
 * them meaning.
 *
 * Ownership: a Subj lives in a caller-owned buffer; nothing here allocates.
 *
 * Trust: every operation but subjValidate assumes a well-formed Subj. A Subj
 * that arrives from outside (socket, file, message field) must pass
 * subjValidate over the bytes at hand before any other operation touches it.
 *
 * Results are lengths or -1 (null for the pointer results); sep is the
 * separator character, "." at every call in this system. Re-entrant. */
#ifndef ZEPHYL_FOUNDATION_SUBJECT_H
#define ZEPHYL_FOUNDATION_SUBJECT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SUBJ_HEADER_SIZE = 3,     /* length and count */
  SUBJ_MAX_TOKEN_LEN = 253, /* characters of one token */
  SUBJ_MAX_TOKENS = 255,    /* what the count byte holds */
  SUBJ_TEXT_MAX_TOKENS = 102,
  SUBJ_TEXT_MAX_LENGTH = 1000 /* internal length of a Subj made from text */
};

/* The length of the well-formed Subj at buf, or -1. Reads no byte outside
 * buf[0..avail). Well-formed: total length from 3 to avail; every token
 * of 1 to 253 characters, none of them NUL or ".", followed by its NUL and ending
 * inside the total; as many tokens as the count says, the last one ending
 * exactly at the total. */
int32_t subjValidate(const void *buf, size_t avail);

/* Writes the empty Subj: 3, or -1 when size is below 3. */
int32_t subjCreate(void *buf, uint32_t size);
int32_t subjLength(const void *subj);
int32_t subjNumTokens(const void *subj);

/* Converts text (1 to 102 tokens of 1 to 253 characters, at most 1000 bytes
 * and at most size bytes in internal form): the length, or -1 (buffer
 * contents undefined then). May fill the buffer exactly. */
int32_t subjFromString(void *buf, int32_t size, const char *text, char sep);

/* Appends one token of 1 to 253 characters to the Subj in a buffer of size
 * bytes: the new length, or -1 and nothing changes. Always leaves at least
 * one byte of the buffer free. Refuses a 256th token but applies neither
 * the 102-token nor the 1000-byte limit of text conversion. */
int32_t subjAddToken(void *subj, int32_t size, const char *token);

/* The characters (NUL-terminated) of token n, counted from 1, inside the
 * Subj; null when n is out of range. */
char *subjFindToken(const void *subj, int32_t n);

/* 1 when token n, counted from 1, exists and reads text; else 0. */
int32_t subjTokenIs(const void *subj, int32_t n, const char *text);

/* Writes the text, tokens joined by sep, with its NUL: out, or null when the
 * Subj's internal length exceeds size (nothing written then). */
char *subjToString(char *out, int32_t size, const void *subj, char sep);

/* Drops the last token: the new length, or -1 for a Subj without tokens. */
int32_t subjRemoveLastToken(void *subj);

#ifdef __cplusplus
}
#endif

#endif
