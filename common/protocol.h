// The sizes and counts of the upload protocol that the receiver, both senders, the companion
// client and the relay agree on. The pages carry the same numbers in their shared sending script.
#pragma once
#include <cstdint>

namespace protocol {

// A file is sent in pieces of this size (the last one shorter); the receiver takes any piece up
// to kMaxPiece.
inline constexpr int64_t kPiece = 4'194'304;
// Files up to this size go to the old-computer route in one request ("one").
inline constexpr int64_t kOneLimit = 8'388'608;
// The largest piece the receiver accepts in one request.
inline constexpr int64_t kMaxPiece = 67'108'864;
// A request whose connection fails, or that a relay cannot carry just then, is tried this often.
inline constexpr int kAttempts = 8;

}  // namespace protocol
