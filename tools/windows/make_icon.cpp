// Writes the window icon, drawn by the program's own icon code, as an .ico
// file for the executable's resource: kelvaret_icon OUT.ico
// Run under Wine during the Windows build. Besides the drawn 64 × 64 image
// it holds 32 × 32 and 16 × 16 ones, averaged down from it.
#include <cstdint>
#include <cstdio>
#include <vector>

#include KELVARET_ICON_HEADER

namespace {

constexpr int SIZE = 64;

// RGBA, rows from the top; each pixel of the result averages factor × factor
// pixels, weighted by their alpha.
std::vector<std::uint8_t> shrink(const std::vector<std::uint8_t>& rgba, int factor) {
    const int size = SIZE / factor;
    std::vector<std::uint8_t> out(std::size_t(size) * size * 4);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int j = 0; j < factor; ++j)
                for (int i = 0; i < factor; ++i) {
                    const std::uint8_t* p = &rgba[((std::size_t(y) * factor + j) * SIZE + x * factor + i) * 4];
                    r += p[0] * double(p[3]);
                    g += p[1] * double(p[3]);
                    b += p[2] * double(p[3]);
                    a += p[3];
                }
            std::uint8_t* q = &out[(std::size_t(y) * size + x) * 4];
            q[0] = a > 0 ? std::uint8_t(r / a + 0.5) : 0;
            q[1] = a > 0 ? std::uint8_t(g / a + 0.5) : 0;
            q[2] = a > 0 ? std::uint8_t(b / a + 0.5) : 0;
            q[3] = std::uint8_t(a / (factor * factor) + 0.5);
        }
    return out;
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// One icon image: a BITMAPINFOHEADER of twice the height, the 32-bit BGRA
// rows from the bottom, then an all-clear AND mask (the alpha decides).
std::vector<std::uint8_t> dib(const std::vector<std::uint8_t>& rgba, int size) {
    std::vector<std::uint8_t> out;
    put32(out, 40);
    put32(out, std::uint32_t(size));
    put32(out, std::uint32_t(size * 2));
    put16(out, 1);
    put16(out, 32);
    for (int i = 0; i < 6; ++i) put32(out, 0);
    for (int y = size - 1; y >= 0; --y)
        for (int x = 0; x < size; ++x) {
            const std::uint8_t* p = &rgba[(std::size_t(y) * size + x) * 4];
            out.insert(out.end(), {p[2], p[1], p[0], p[3]});
        }
    const int mask_row = ((size + 31) / 32) * 4;
    out.insert(out.end(), std::size_t(mask_row) * size, 0);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: kelvaret_icon OUT.ico\n", stderr);
        return 2;
    }
    const auto drawn = kv::draw_window_icon();
    const std::vector<std::uint8_t> rgba(drawn.begin(), drawn.end());
    if (rgba.size() != std::size_t(SIZE) * SIZE * 4) {
        std::fputs("kelvaret_icon: the icon is not 64 x 64 RGBA\n", stderr);
        return 1;
    }
    const std::vector<std::vector<std::uint8_t>> images = {dib(rgba, 64), dib(shrink(rgba, 2), 32),
                                                           dib(shrink(rgba, 4), 16)};
    const int sizes[] = {64, 32, 16};
    std::vector<std::uint8_t> ico;
    put16(ico, 0);
    put16(ico, 1);  // an icon
    put16(ico, unsigned(images.size()));
    std::uint32_t offset = 6 + 16 * std::uint32_t(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        ico.push_back(std::uint8_t(sizes[i]));
        ico.push_back(std::uint8_t(sizes[i]));
        ico.push_back(0);  // no palette
        ico.push_back(0);
        put16(ico, 1);   // planes
        put16(ico, 32);  // bits per pixel
        put32(ico, std::uint32_t(images[i].size()));
        put32(ico, offset);
        offset += std::uint32_t(images[i].size());
    }
    for (const auto& image : images) ico.insert(ico.end(), image.begin(), image.end());
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(ico.data(), 1, ico.size(), f) != ico.size() || std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
