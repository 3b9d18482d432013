// stb_image, quiet: its code raises warnings under -Wall -Wextra that are not ours to fix.
// This is the build's patched copy of the system header (README.md beside this file).
// Define stb's configuration macros (STB_IMAGE_IMPLEMENTATION, STBI_ONLY_JPEG, …) before
// including this.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wtype-limits"
#include <velmora-stb/stb_image.h>
#pragma GCC diagnostic pop
