/*
 * Maps a key to its cluster slot: KeySlot chooses which bytes count, and CRC16 hashes them through
 * a table built at compile time.
 */
#include "service/init/redisdb/slot.h"

#include <array>

namespace service::init::redisdb {

namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    // Entry i is the checksum of the single byte i; t[1] is 0x1021.
    t[i] = crc;
  }
  return t;
}

constexpr std::array<uint16_t, 256> kTable = MakeTable();

}  // namespace

uint16_t CRC16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

int KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    // In "foo{}{bar}" close is open + 1, so the whole key is hashed; "foo{{bar}}zap" gives the tag
    // "{bar".
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return CRC16(key) % kSlotCount;
}

}  // namespace service::init::redisdb
