// The implementation of the stb_truetype functions for the Windows build.
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>
