// Cluster key slots: CRC16 (XMODEM) of the key, or of its hash tag, modulo 16384.
#pragma once

#include <cstdint>
#include <string_view>

namespace service::init::redisdb {

inline constexpr int kSlotCount = 16384;

uint16_t CRC16(std::string_view data);
// The slot of `key`. When the key holds "{tag}" with a non-empty tag (the first '{' and the
// first '}' after it), only the tag is hashed, so related keys can share a slot.
int KeySlot(std::string_view key);

}  // namespace service::init::redisdb
