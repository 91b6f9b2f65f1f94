// Build-time tool: decodes a PNG into straight RGBA pixels and writes them as a C++ source,
// so the program carries the image ready to show and decodes nothing at run time.
//
//   corvane-image-compiler <image.png> <output .cpp> <namespace::function>
//
// The output defines `corvane_shell::RgbaImage <namespace::function>()`.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace fs = std::filesystem;

namespace {

std::string render(GdkPixbuf* image, const std::string& qualified_name) {
  std::string ns, name = qualified_name;
  if (auto split = qualified_name.rfind("::"); split != std::string::npos) {
    ns = qualified_name.substr(0, split);
    name = qualified_name.substr(split + 2);
  }
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  std::ostringstream out;
  out << "// Generated at build time from a PNG; not edited by hand.\n"
      << "#include \"corvane_shell/shell.hpp\"\n\nnamespace {\n\n"
      << "constexpr int kWidth = " << width << ";\nconstexpr int kHeight = " << height << ";\n"
      // A string literal compiles far faster than a million-element initializer list; octal
      // escapes are never longer than three digits, so no escape swallows the next byte.
      << "constexpr char kPixels[] =";
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width * 4; ++x) {
      if (x % 64 == 0) out << "\n    \"";
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", row[x]);
      out << octal;
      if (x % 64 == 63 || x == width * 4 - 1) out << '"';
    }
  }
  out << ";\n\n}  // namespace\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n\n";
  out << "corvane_shell::RgbaImage " << name << "() {\n"
      << "  return {kWidth, kHeight, {reinterpret_cast<const std::uint8_t*>(kPixels), sizeof kPixels - 1}};\n}\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <image.png> <output .cpp> <namespace::function>\n", argv[0]);
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!loaded) {
    std::fprintf(stderr, "image compiler: %s: %s\n", argv[1], error ? error->message : "unreadable");
    return 1;
  }
  // Four bytes a pixel whatever the file held; an image without alpha becomes opaque.
  GdkPixbuf* image = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  const std::string source = render(image, argv[3]);
  g_object_unref(image);
  const fs::path output = argv[2];
  if (fs::exists(output)) {
    std::ifstream in(output, std::ios::binary);
    if (std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == source) return 0;
  }
  fs::create_directories(output.parent_path());
  std::ofstream(output, std::ios::binary | std::ios::trunc) << source;
  return 0;
}
