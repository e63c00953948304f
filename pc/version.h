#pragma once
// The version of this build: compared by the single-instance handshake and when removing older
// builds, shown in the status and the pages.
inline constexpr const char* kVersion = "40";
inline constexpr int kVersionNumber = 40;
