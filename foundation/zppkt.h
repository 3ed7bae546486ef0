/* Byte-order primitives: one value at any address, no alignment assumed.
 *
 * Integers and reals are big-endian (most significant byte first); reals move
 * as the big-endian form of their IEEE 754 bit pattern. IP ports and addresses
 * are already in network order and are copied byte for byte as they stand in
 * memory, so zp_set_u16(p, v) and zp_set_ipport(p, v) store different bytes on
 * this host: ports and addresses always go through the ip members.
 *
 * Nothing is checked: the caller guarantees the address is valid for the
 * width. Usable from C and C++. */
#ifndef ZEPHYL_FOUNDATION_ZPPKT_H
#define ZEPHYL_FOUNDATION_ZPPKT_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline int32_t zp_get_i8(const void *p) { return (int8_t)((const uint8_t *)p)[0]; }
static inline uint32_t zp_get_u8(const void *p) { return ((const uint8_t *)p)[0]; }
static inline void zp_set_i8(void *p, int32_t v) { ((uint8_t *)p)[0] = (uint8_t)v; }
static inline void zp_set_u8(void *p, uint32_t v) { ((uint8_t *)p)[0] = (uint8_t)v; }

static inline uint32_t zp_get_u16(const void *p) {
  const uint8_t *b = (const uint8_t *)p;
  return ((uint32_t)b[0] << 8) | b[1];
}
static inline int32_t zp_get_i16(const void *p) { return (int16_t)(uint16_t)zp_get_u16(p); }
static inline void zp_set_u16(void *p, uint32_t v) {
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)(v >> 8);
  b[1] = (uint8_t)v;
}
static inline void zp_set_i16(void *p, int32_t v) { zp_set_u16(p, (uint32_t)v); }

static inline uint32_t zp_get_u32(const void *p) {
  const uint8_t *b = (const uint8_t *)p;
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}
static inline int32_t zp_get_i32(const void *p) { return (int32_t)zp_get_u32(p); }
static inline void zp_set_u32(void *p, uint32_t v) {
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)(v >> 24);
  b[1] = (uint8_t)(v >> 16);
  b[2] = (uint8_t)(v >> 8);
  b[3] = (uint8_t)v;
}
static inline void zp_set_i32(void *p, int32_t v) { zp_set_u32(p, (uint32_t)v); }

static inline uint64_t zp_get_u64(const void *p) {
  return ((uint64_t)zp_get_u32(p) << 32) | zp_get_u32((const uint8_t *)p + 4);
}
static inline void zp_set_u64(void *p, uint64_t v) {
  zp_set_u32(p, (uint32_t)(v >> 32));
  zp_set_u32((uint8_t *)p + 4, (uint32_t)v);
}

static inline float zp_get_f32(const void *p) {
  uint32_t bits = zp_get_u32(p);
  float v;
  memcpy(&v, &bits, sizeof v);
  return v;
}
static inline void zp_set_f32(void *p, float v) {
  uint32_t bits;
  memcpy(&bits, &v, sizeof bits);
  zp_set_u32(p, bits);
}
static inline double zp_get_f64(const void *p) {
  uint64_t bits = zp_get_u64(p);
  double v;
  memcpy(&v, &bits, sizeof v);
  return v;
}
static inline void zp_set_f64(void *p, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  zp_set_u64(p, bits);
}

/* Ports and addresses: network order in and out, bytes copied as they stand. */
static inline uint32_t zp_get_ipport(const void *p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
static inline void zp_set_ipport(void *p, uint32_t v) {
  uint16_t port = (uint16_t)v;
  memcpy(p, &port, sizeof port);
}
static inline uint32_t zp_get_ipaddr(const void *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
static inline void zp_set_ipaddr(void *p, uint32_t v) { memcpy(p, &v, sizeof v); }

#ifdef __cplusplus
}
#endif

#endif
