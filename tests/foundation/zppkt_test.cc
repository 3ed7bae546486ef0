/*
 * Pins the byte layout of fixed-width accessors by storing known values and comparing raw bytes,
 * then by reading fixed byte arrays back. Stores go through a guarded buffer at an odd offset,
 * which exercises unaligned access and shows writes beyond the value. Integers and reals are laid
 * out big-endian, while ports and addresses arrive in network order and keep their bytes as they
 * are.
 */
#include "foundation/zppkt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes at an odd offset inside a guard-filled buffer and returns the bytes
// written, failing if any byte outside the value's width changed.
template <typename Set>
Bytes StoreAtOddAddress(size_t width, Set set) {
  // Sixteen bytes leave guards on both sides: the widest value, 8 bytes at offset 3, ends at 11
  // with five bytes behind it.
  std::array<uint8_t, 16> buf;
  buf.fill(0xAA);
  set(buf.data() + 3);
  for (size_t i = 0; i < buf.size(); i++) {
    if (i < 3 || i >= 3 + width) {
      EXPECT_EQ(0xAA, buf[i]) << "byte " << i << " touched";
    }
  }
  return Bytes(buf.begin() + 3, buf.begin() + 3 + width);
}

TEST(ByteOrder, IntegersAreBigEndianAtAnyAlignment) {
  EXPECT_EQ(Bytes({0x00, 0x00, 0x01, 0x02}), StoreAtOddAddress(4, [](void *p) { zp_set_u32(p, 258); }));
  EXPECT_EQ(Bytes({0xff, 0xff, 0xff, 0xfe}), StoreAtOddAddress(4, [](void *p) { zp_set_i32(p, -2); }));
  // The setter keeps the low 16 bits, so 0xAB is dropped.
  EXPECT_EQ(Bytes({0x12, 0x34}), StoreAtOddAddress(2, [](void *p) { zp_set_u16(p, 0xAB1234); }));
  EXPECT_EQ(Bytes({0x80}), StoreAtOddAddress(1, [](void *p) { zp_set_i8(p, -128); }));
  EXPECT_EQ(Bytes({0x7f}), StoreAtOddAddress(1, [](void *p) { zp_set_u8(p, 0x37f); }));
}

TEST(ByteOrder, ReadsSignOrZeroExtend) {
  const uint8_t fffe[] = {0xff, 0xfe};
  EXPECT_EQ(-2, zp_get_i16(fffe));
  EXPECT_EQ(65534u, zp_get_u16(fffe));
  const uint8_t b80[] = {0x80};
  EXPECT_EQ(-128, zp_get_i8(b80));
  EXPECT_EQ(128u, zp_get_u8(b80));
  const uint8_t odd[] = {0x55, 0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(0xdeadbeefu, zp_get_u32(odd + 1));
  EXPECT_EQ(static_cast<int32_t>(0xdeadbeef), zp_get_i32(odd + 1));
}

TEST(ByteOrder, RealsMoveTheirBitPattern) {
  EXPECT_EQ(Bytes({0x3f, 0xf0, 0, 0, 0, 0, 0, 0}), StoreAtOddAddress(8, [](void *p) { zp_set_f64(p, 1.0); }));
  EXPECT_EQ(Bytes({0xc0, 0x00, 0x00, 0x00}), StoreAtOddAddress(4, [](void *p) { zp_set_f32(p, -2.0f); }));
  const uint8_t one[] = {0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(1.0, zp_get_f64(one));
  const uint8_t nan[] = {0x7f, 0xc0, 0x00, 0x01};
  float f = zp_get_f32(nan);
  uint8_t back[4];
  zp_set_f32(back, f);
  // Bytes are compared because a NaN is unequal even to itself.
  EXPECT_EQ(0, memcmp(nan, back, 4)) << "a NaN payload survives the round trip";
}

TEST(ByteOrder, PortsAndAddressesKeepNetworkOrder) {
  EXPECT_EQ(Bytes({0x1d, 0x4c}), StoreAtOddAddress(2, [](void *p) { zp_set_ipport(p, htons(7500)); }));
  const uint8_t port[] = {0x1d, 0x4c};
  EXPECT_EQ(htons(7500), zp_get_ipport(port));
  EXPECT_EQ(Bytes({192, 168, 1, 1}),
            StoreAtOddAddress(4, [](void *p) { zp_set_ipaddr(p, inet_addr("192.168.1.1")); }));
  const uint8_t addr[] = {10, 0, 0, 7};
  EXPECT_EQ(inet_addr("10.0.0.7"), zp_get_ipaddr(addr));
  // The same number through the integer member lands the other way round here.
  uint8_t asInt[2];
  // On a little-endian host htons(7500) is the number 0x4C1D, which the integer setter writes as
  // 4C 1D; the port setter gives 1D 4C.
  zp_set_u16(asInt, htons(7500));
  EXPECT_EQ(Bytes({0x4c, 0x1d}), Bytes(asInt, asInt + 2));
}

}  // namespace
