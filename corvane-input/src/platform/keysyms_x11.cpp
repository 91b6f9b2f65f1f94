// Scan code, virtual key and character to keysym tables.
#include "platform/keysyms_x11.hpp"

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/XF86keysym.h>
#include <X11/keysymdef.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/virtual_keys.hpp"

namespace corvane_input::platform::x11 {
namespace {

// Set-1 scan codes without a prefix, indexed by code.
constexpr std::array<KeySym, 0x80> kPlainKeys = [] {
  std::array<KeySym, 0x80> keys{};
  const std::pair<std::uint8_t, KeySym> entries[] = {
      {0x01, XK_Escape},      {0x02, XK_1},           {0x03, XK_2},
      {0x04, XK_3},           {0x05, XK_4},           {0x06, XK_5},
      {0x07, XK_6},           {0x08, XK_7},           {0x09, XK_8},
      {0x0A, XK_9},           {0x0B, XK_0},           {0x0C, XK_minus},
      {0x0D, XK_equal},       {0x0E, XK_BackSpace},   {0x0F, XK_Tab},
      {0x10, XK_q},           {0x11, XK_w},           {0x12, XK_e},
      {0x13, XK_r},           {0x14, XK_t},           {0x15, XK_y},
      {0x16, XK_u},           {0x17, XK_i},           {0x18, XK_o},
      {0x19, XK_p},           {0x1A, XK_bracketleft}, {0x1B, XK_bracketright},
      {0x1C, XK_Return},      {0x1D, XK_Control_L},   {0x1E, XK_a},
      {0x1F, XK_s},           {0x20, XK_d},           {0x21, XK_f},
      {0x22, XK_g},           {0x23, XK_h},           {0x24, XK_j},
      {0x25, XK_k},           {0x26, XK_l},           {0x27, XK_semicolon},
      {0x28, XK_apostrophe},  {0x29, XK_grave},       {0x2A, XK_Shift_L},
      {0x2B, XK_backslash},   {0x2C, XK_z},           {0x2D, XK_x},
      {0x2E, XK_c},           {0x2F, XK_v},           {0x30, XK_b},
      {0x31, XK_n},           {0x32, XK_m},           {0x33, XK_comma},
      {0x34, XK_period},      {0x35, XK_slash},       {0x36, XK_Shift_R},
      {0x37, XK_KP_Multiply}, {0x38, XK_Alt_L},       {0x39, XK_space},
      {0x3A, XK_Caps_Lock},   {0x3B, XK_F1},          {0x3C, XK_F2},
      {0x3D, XK_F3},          {0x3E, XK_F4},          {0x3F, XK_F5},
      {0x40, XK_F6},          {0x41, XK_F7},          {0x42, XK_F8},
      {0x43, XK_F9},          {0x44, XK_F10},         {0x45, XK_Num_Lock},
      {0x46, XK_Scroll_Lock}, {0x47, XK_KP_Home},     {0x48, XK_KP_Up},
      {0x49, XK_KP_Prior},    {0x4A, XK_KP_Subtract}, {0x4B, XK_KP_Left},
      {0x4C, XK_KP_Begin},    {0x4D, XK_KP_Right},    {0x4E, XK_KP_Add},
      {0x4F, XK_KP_End},      {0x50, XK_KP_Down},     {0x51, XK_KP_Next},
      {0x52, XK_KP_Insert},   {0x53, XK_KP_Delete},   {0x54, XK_Sys_Req},
      {0x56, XK_less},        {0x57, XK_F11},         {0x58, XK_F12},
      {0x59, XK_KP_Equal},    {0x64, XK_F13},         {0x65, XK_F14},
      {0x66, XK_F15},         {0x67, XK_F16},         {0x68, XK_F17},
      {0x69, XK_F18},         {0x6A, XK_F19},         {0x6B, XK_F20},
      {0x6C, XK_F21},         {0x6D, XK_F22},         {0x6E, XK_F23},
      {0x70, XK_Hiragana_Katakana}, {0x76, XK_F24},   {0x79, XK_Henkan_Mode},
      {0x7B, XK_Muhenkan},
  };
  for (const auto& [code, keysym] : entries) keys[code] = keysym;
  return keys;
}();

// Scan codes behind the E0 prefix, sorted by code.
constexpr std::pair<std::uint8_t, KeySym> kExtendedKeys[] = {
    {0x10, XF86XK_AudioPrev},     {0x19, XF86XK_AudioNext},   {0x1C, XK_KP_Enter},
    {0x1D, XK_Control_R},         {0x20, XF86XK_AudioMute},   {0x21, XF86XK_Calculator},
    {0x22, XF86XK_AudioPlay},     {0x24, XF86XK_AudioStop},   {0x2E, XF86XK_AudioLowerVolume},
    {0x30, XF86XK_AudioRaiseVolume}, {0x32, XF86XK_HomePage}, {0x35, XK_KP_Divide},
    {0x37, XK_Print},             {0x38, XK_Alt_R},           {0x45, XK_Num_Lock},
    {0x46, XK_Break},             {0x47, XK_Home},            {0x48, XK_Up},
    {0x49, XK_Prior},             {0x4B, XK_Left},            {0x4D, XK_Right},
    {0x4F, XK_End},               {0x50, XK_Down},            {0x51, XK_Next},
    {0x52, XK_Insert},            {0x53, XK_Delete},          {0x5B, XK_Super_L},
    {0x5C, XK_Super_R},           {0x5D, XK_Menu},            {0x5E, XF86XK_PowerOff},
    {0x5F, XF86XK_Sleep},         {0x63, XF86XK_WakeUp},      {0x65, XF86XK_Search},
    {0x66, XF86XK_Favorites},     {0x67, XF86XK_Reload},      {0x68, XF86XK_Stop},
    {0x69, XF86XK_Forward},       {0x6A, XF86XK_Back},        {0x6B, XF86XK_MyComputer},
    {0x6C, XF86XK_Mail},          {0x6D, XF86XK_AudioMedia},
};

static_assert(std::is_sorted(std::begin(kExtendedKeys), std::end(kExtendedKeys)));

// Virtual keys that have no scan code of their own.
constexpr std::pair<std::uint8_t, KeySym> kVirtualOnlyKeys[] = {
    {0x03, XK_Break},  {0x13, XK_Pause},   {0x29, XK_Select},       {0x2A, XK_Print},
    {0x2B, XK_Execute}, {0x2F, XK_Help},   {0x6C, XK_KP_Separator},
};

}  // namespace

KeySym keysym_of_scan_code(std::uint32_t scan_code, bool extended) {
  if (scan_code >= kPlainKeys.size()) return NoSymbol;
  if (!extended) return kPlainKeys[scan_code];
  const auto found = std::lower_bound(
      std::begin(kExtendedKeys), std::end(kExtendedKeys), scan_code,
      [](const auto& entry, std::uint32_t code) { return entry.first < code; });
  return found != std::end(kExtendedKeys) && found->first == scan_code ? found->second
                                                                       : NoSymbol;
}

KeySym keysym_of_virtual_key(std::uint32_t virtual_key) {
  for (const auto& [key, keysym] : kVirtualOnlyKeys) {
    if (key == virtual_key) return keysym;
  }
  const std::uint32_t scan = scan_code_of_virtual_key(virtual_key);
  if (scan == 0) return NoSymbol;
  return keysym_of_scan_code(scan & 0xFF, (scan >> 8) != 0);
}

KeySym keysym_of_character(char32_t character) {
  switch (character) {
    case U'\t': return XK_Tab;
    case U'\n':
    case U'\r': return XK_Return;
    case U'\b': return XK_BackSpace;
    case U'\x1B': return XK_Escape;
    case U'\x7F': return XK_Delete;
    default: break;
  }
  if (character < 0x20 || (character >= 0x7F && character < 0xA0) || character > 0x10FFFF ||
      (character >= 0xD800 && character <= 0xDFFF)) {
    return NoSymbol;
  }
  // Latin-1 keysyms are their code points; every other character has a Unicode keysym.
  return character <= 0xFF ? static_cast<KeySym>(character) : 0x01000000 | character;
}

}  // namespace corvane_input::platform::x11
