// The small text helpers every part of the door shares. Texts are code page
// 437 bytes held in std::string; a joined text is cut at 255 characters, the
// capacity of a counted string.
#pragma once

#include <cstdint>
#include <string>

namespace door {

constexpr size_t kMaxText = 255;

// Joins and cuts to a counted string's 255 characters.
std::string Cut255(std::string text);
std::string PadLeft(const std::string& text, int width);
std::string PadRight(const std::string& text, int width);
std::string UpperCase(std::string text);
std::string IntToText(int32_t number);
// Leading blanks, an optional sign, decimal digits or "$" and hex digits;
// 0 for anything else.
int32_t TextToInt(const std::string& text);
uint8_t FlipFlag(uint8_t flag);

}  // namespace door
