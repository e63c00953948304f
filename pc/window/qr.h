// The QR code the window shows for the phone address, as a PNG.
#pragma once
#include <string>

// A PNG of the QR code (level M) of text, size × size pixels, with a quiet zone of four modules;
// empty when the text cannot be encoded.
std::string qrPngBytes(const std::string& text, int size);
