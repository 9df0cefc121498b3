#include "texture/png_io.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "base/crc32.hpp"
#include "files/read_file.hpp"

namespace kestrelmod::km {

namespace {

// Chunks a texture picture needs are small; refuse to buffer huge ancillary
// chunks (compressed text bombs and the like).
constexpr png_alloc_size_t chunk_memory_limit = 8u << 20;
// Any size a PNG header can state is read, so a size check can name it; only
// pictures up to this many pixels are ever decoded or encoded.
constexpr std::uint32_t dimension_limit = 0x7FFFFFFFu;
constexpr std::uint64_t pixel_limit = std::uint64_t{1} << 24;

void silent_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void silent_warning(png_structp, png_const_charp) {}

// The bytes of a picture, from memory or from an open file. A file is read
// in pieces and skipped over by moving the offset, so a chunk that is not
// needed costs nothing however large it claims or is.
struct byte_source {
    bytes_view memory;
    int fd = -1;              // a file when not -1
    std::uint64_t at = 0;     // next byte to read
    std::vector<std::uint8_t> buf;  // file bytes from buf_start
    std::uint64_t buf_start = 0;
    std::size_t buf_len = 0;
};

constexpr std::size_t file_piece = 64 * 1024;

bool source_read(byte_source& s, std::uint8_t* out, std::size_t want) {
    if (s.fd < 0) {
        if (s.at > s.memory.size() || want > s.memory.size() - s.at) return false;
        std::memcpy(out, s.memory.data() + s.at, want);
        s.at += want;
        return true;
    }
    while (want > 0) {
        if (s.at < s.buf_start || s.at >= s.buf_start + s.buf_len) {
            if (s.at > static_cast<std::uint64_t>(INT64_MAX)) return false;
            ssize_t n;
            do n = ::pread(s.fd, s.buf.data(), s.buf.size(), static_cast<off_t>(s.at));
            while (n < 0 && errno == EINTR);
            if (n <= 0) return false;
            s.buf_start = s.at;
            s.buf_len = static_cast<std::size_t>(n);
        }
        const std::size_t from = static_cast<std::size_t>(s.at - s.buf_start);
        const std::size_t now = std::min(want, s.buf_len - from);
        std::memcpy(out, s.buf.data() + from, now);
        out += now;
        want -= now;
        s.at += now;
    }
    return true;
}

// Only the chunks the pixels need reach the decoder; the others are skipped
// unread, whatever their length claims.
bool chunk_needed(const std::uint8_t* type) {
    for (const char* t : {"IHDR", "PLTE", "tRNS", "IDAT", "IEND"})
        if (std::memcmp(type, t, 4) == 0) return true;
    return false;
}

// What libpng reads: the signature, then the needed chunks whole (length,
// type, data, CRC), each read from the source only when asked for.
struct chunk_filter {
    byte_source src;
    std::uint32_t signature_left = 8;
    std::array<std::uint8_t, 8> head{};
    std::uint32_t head_at = 8;       // 8: no chunk head waiting
    std::uint64_t chunk_left = 0;    // data and CRC of the current chunk not yet given
    uLong crc = 0;                   // of the current chunk's type and the data given so far
    uLong stored_crc = 0;            // the current chunk's CRC bytes given so far
    bool critical = false;           // the current chunk is critical
    std::uint64_t rows_left = 0;     // rows still to decode, over all passes
    bool rows_done = false;          // every row is in: nothing more is decoded
    bool stopped = false;            // stopped after the last row, its chunk whole
};

// The rest of the chunk the last row ended in, read past and checked against
// its CRC, so a damaged or cut chunk fails as before, but not decoded.
bool finish_chunk(chunk_filter& f) {
    if (f.chunk_left == 0) return true;  // between chunks: the last one was checked
    if (f.chunk_left < 4) return false;
    std::array<std::uint8_t, 4096> piece{};
    for (std::uint64_t left = f.chunk_left - 4; left > 0;) {
        const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        if (!source_read(f.src, piece.data(), now)) return false;
        f.crc = crc32_of(static_cast<std::uint32_t>(f.crc), piece.data(), now);
        left -= now;
    }
    std::array<std::uint8_t, 4> stored{};
    return source_read(f.src, stored.data(), stored.size()) && be_u32(stored, 0) == f.crc;
}

void read_filtered(png_structp png, png_bytep out, png_size_t want) {
    auto* f = static_cast<chunk_filter*>(png_get_io_ptr(png));
    // After the last row the decoder only swallows what is left of the
    // stream: stop it there, the pixels are whole.
    if (f->rows_done) {
        f->stopped = finish_chunk(*f);
        png_error(png, "done");
    }
    while (want > 0) {
        std::size_t now = 0;
        if (f->signature_left > 0) {
            now = std::min<std::size_t>(want, f->signature_left);
            if (!source_read(f->src, out, now)) png_error(png, "truncated");
            f->signature_left -= static_cast<std::uint32_t>(now);
        } else if (f->head_at < f->head.size()) {
            now = std::min<std::size_t>(want, f->head.size() - f->head_at);
            std::memcpy(out, f->head.data() + f->head_at, now);
            f->head_at += static_cast<std::uint32_t>(now);
        } else if (f->chunk_left > 0) {
            now = static_cast<std::size_t>(std::min<std::uint64_t>(want, f->chunk_left));
            if (!source_read(f->src, out, now)) png_error(png, "truncated");
            const std::uint64_t data_left = f->chunk_left > 4 ? f->chunk_left - 4 : 0;
            const std::size_t data_now = static_cast<std::size_t>(std::min<std::uint64_t>(now, data_left));
            f->crc = crc32_of(static_cast<std::uint32_t>(f->crc), out, data_now);
            // A critical chunk's CRC is checked here as its bytes pass, so
            // libpng is told not to compute it again; an ancillary one (tRNS)
            // is left to libpng, which drops such a chunk when it is wrong.
            for (std::size_t i = data_now; i < now; ++i) f->stored_crc = f->stored_crc << 8 | out[i];
            f->chunk_left -= now;
            if (f->chunk_left == 0 && f->critical && f->stored_crc != f->crc) png_error(png, "bad CRC");
        } else {
            if (!source_read(f->src, f->head.data(), f->head.size())) png_error(png, "truncated");
            const std::uint32_t length = be_u32(f->head, 0);
            if (length > 0x7FFFFFFFu) png_error(png, "bad chunk length");
            if (chunk_needed(f->head.data() + 4)) {
                f->head_at = 0;
                f->chunk_left = std::uint64_t{length} + 4;
                f->crc = crc32(crc32(0, nullptr, 0), f->head.data() + 4, 4);
                f->stored_crc = 0;
                f->critical = (f->head[4] & 0x20) == 0;  // upper-case first letter
            } else {
                f->src.at += std::uint64_t{length} + 4;  // skipped unread
            }
            continue;
        }
        out += now;
        want -= now;
    }
}

// Called by libpng once per decoded row, in every pass.
void count_row(png_structp png, png_row_infop, png_bytep) {
    auto* f = static_cast<chunk_filter*>(png_get_io_ptr(png));
    if (f->rows_left > 0 && --f->rows_left == 0) f->rows_done = true;
}

// Rows the decoder reads: the height, or for an interlaced picture the rows
// of each pass that holds any pixels.
std::uint64_t rows_to_decode(std::uint32_t width, std::uint32_t height, bool interlaced) {
    if (!interlaced) return height;
    std::uint64_t rows = 0;
    for (int pass = 0; pass < 7; ++pass)
        if (PNG_PASS_COLS(std::uint64_t{width}, pass) != 0) rows += PNG_PASS_ROWS(std::uint64_t{height}, pass);
    return rows;
}

struct memory_writer {
    std::vector<std::uint8_t>* out;
    bool failed;
};

void write_to_memory(png_structp png, png_bytep data, png_size_t size) {
    auto* w = static_cast<memory_writer*>(png_get_io_ptr(png));
    try {
        w->out->insert(w->out->end(), data, data + size);
    } catch (const std::bad_alloc&) {
        w->failed = true;
    }
    // Outside the handler: png_error leaves this frame by longjmp.
    if (w->failed) png_error(png, "out of memory");
}

void flush_nothing(png_structp) {}

// libpng's memory comes from operator new, like the rest of the library's,
// and a failed allocation is remembered: the caller reports it as out of
// memory, not as a picture that could not be read or written.
struct png_memory {
    bool exhausted = false;
};

png_voidp png_allocate(png_structp png, png_alloc_size_t size) {
    void* p = ::operator new(size, std::nothrow);
    if (!p) static_cast<png_memory*>(png_get_mem_ptr(png))->exhausted = true;
    return p;
}

void png_release(png_structp, png_voidp p) { ::operator delete(p); }

png_structp new_reader(png_memory* memory) {
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning, memory,
                                               png_allocate, png_release);
    if (!png) return nullptr;
    png_set_user_limits(png, dimension_limit, dimension_limit);
    png_set_chunk_malloc_max(png, chunk_memory_limit);
    return png;
}

// The functions holding setjmp keep only plain C data between setjmp and any
// longjmp: nothing there needs destruction.

// Signature and IHDR as the format defines them: the chunk first, 13 bytes
// long, its CRC right, its fields in range.
bool read_header(bytes_view f, std::uint32_t* width, std::uint32_t* height) {
    constexpr std::size_t header_end = 8 + 4 + 4 + 13 + 4;
    if (f.size() < header_end || png_sig_cmp(f.data(), 0, 8) != 0) return false;
    if (be_u32(f, 8) != 13 || std::memcmp(f.data() + 12, "IHDR", 4) != 0) return false;
    if (crc32(crc32(0, nullptr, 0), f.data() + 12, 17) != be_u32(f, 29)) return false;
    const std::uint32_t w = be_u32(f, 16), h = be_u32(f, 20);
    const unsigned depth = be_u8(f, 24), colour = be_u8(f, 25);
    if (w == 0 || h == 0 || w > dimension_limit || h > dimension_limit) return false;
    bool depth_ok = false;
    switch (colour) {
        case PNG_COLOR_TYPE_GRAY: depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
        case PNG_COLOR_TYPE_PALETTE: depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
        case PNG_COLOR_TYPE_RGB:
        case PNG_COLOR_TYPE_GRAY_ALPHA:
        case PNG_COLOR_TYPE_RGBA: depth_ok = depth == 8 || depth == 16; break;
        default: break;
    }
    if (!depth_ok || be_u8(f, 26) != 0 || be_u8(f, 27) != 0 || be_u8(f, 28) > 1) return false;
    *width = w;
    *height = h;
    return true;
}

// Decodes into `pixels` (width x height x 4 bytes) through `rows` (height
// pointers), both allocated by the caller.
bool decode_rgba_c(chunk_filter* filter, std::uint32_t width, std::uint32_t height, std::uint8_t* pixels,
                   png_bytep* rows, png_memory* memory, bool* has_alpha) {
    png_structp png = new_reader(memory);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return filter->stopped;
    }
    png_set_read_fn(png, filter, read_filtered);
    // read_filtered checks every critical chunk's CRC as it passes.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_DEFAULT);
    png_read_info(png, info);
    if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    const int colour = png_get_color_type(png, info);
    *has_alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_scale_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);  // only where there is no alpha yet
    png_set_interlace_handling(png);
    filter->rows_left = rows_to_decode(width, height, png_get_interlace_type(png, info) != PNG_INTERLACE_NONE);
    png_set_read_user_transform_fn(png, count_row);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t{width} * 4 || png_get_bit_depth(png, info) != 8) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = pixels + std::size_t{y} * width * 4;
    png_read_image(png, rows);
    // Every pixel is in; what follows the rows (more compressed data, text
    // chunks, the end chunk) is not read, so trailing bulk costs nothing.
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool encode_c(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int colour_type,
              std::size_t row_bytes, png_bytep* rows, memory_writer* writer, bool unfiltered,
              png_memory* memory) {
    png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning, memory,
                                                png_allocate, png_release);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, writer, write_to_memory, flush_nothing);
    if (unfiltered) {
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_set_compression_level(png, 0);
    }
    png_set_IHDR(png, info, width, height, 8, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(pixels + std::size_t{y} * row_bytes);  // libpng only reads them
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> png_encode(const pixel_image& img, png_filtering filtering) {
    int colour = 0;
    switch (img.channels) {
        case 1: colour = PNG_COLOR_TYPE_GRAY; break;
        case 2: colour = PNG_COLOR_TYPE_GRAY_ALPHA; break;
        case 4: colour = PNG_COLOR_TYPE_RGBA; break;
        default: return std::nullopt;
    }
    const std::size_t row_bytes = std::size_t{img.width} * img.channels;
    if (img.width == 0 || img.height == 0 || std::uint64_t{img.width} * img.height > pixel_limit ||
        img.data.size() != row_bytes * img.height)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    std::vector<png_bytep> rows(img.height);
    memory_writer writer{&out, false};
    png_memory memory;
    if (!encode_c(img.data.data(), img.width, img.height, colour, row_bytes, rows.data(), &writer,
                  filtering == png_filtering::none, &memory)) {
        // Out of memory is the caller's to report, not a picture that failed.
        if (writer.failed || memory.exhausted) throw std::bad_alloc();
        return std::nullopt;
    }
    return out;
}

png_head_fault check_png_head(bytes_view head) {
    if (head.size() < 8 || png_sig_cmp(head.data(), 0, 8) != 0) return png_head_fault::not_png;
    std::uint32_t width = 0, height = 0;
    return read_header(head, &width, &height) ? png_head_fault::none : png_head_fault::damaged;
}

std::optional<png_size> png_read_size(bytes_view png) {
    png_size s;
    if (!read_header(png, &s.width, &s.height)) return std::nullopt;
    return s;
}

namespace {

std::optional<byte_store> decode_from(byte_source src, png_size expect, bool* has_alpha) {
    if (expect.width == 0 || expect.height == 0 || std::uint64_t{expect.width} * expect.height > pixel_limit)
        return std::nullopt;
    byte_store pixels(std::size_t{expect.width} * expect.height * 4);
    std::vector<png_bytep> rows(expect.height);
    chunk_filter filter{std::move(src)};
    png_memory memory;
    bool alpha = false;
    if (!decode_rgba_c(&filter, expect.width, expect.height, pixels.data(), rows.data(), &memory, &alpha)) {
        if (memory.exhausted) throw std::bad_alloc();
        return std::nullopt;
    }
    if (has_alpha) *has_alpha = alpha;
    return pixels;
}

}  // namespace

std::optional<byte_store> png_decode_rgba(bytes_view png, png_size expect, bool* has_alpha) {
    byte_source src;
    src.memory = png;
    return decode_from(std::move(src), expect, has_alpha);
}

picture_file::~picture_file() {
    if (fd >= 0) ::close(fd);
}

picture_file::picture_file(picture_file&& o) noexcept : fd(std::exchange(o.fd, -1)) {}

picture_file& picture_file::operator=(picture_file&& o) noexcept {
    if (this != &o) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(o.fd, -1);
    }
    return *this;
}

std::optional<picture_file> open_picture_file(const char* path, int* why) {
    file_for_reading opened = open_for_reading(path);
    if (!opened.regular()) {
        if (why) *why = opened.file.fd < 0 ? errno : S_ISDIR(opened.st.st_mode) ? EISDIR : 0;
        return std::nullopt;
    }
    picture_file f;
    f.fd = std::exchange(opened.file.fd, -1);
    return f;
}

std::size_t read_picture_head(const picture_file& f, std::span<std::uint8_t, png_header_bytes> head, int& why) {
    why = 0;
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::pread(f.fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::optional<png_size> png_read_size(const picture_file& f) {
    byte_source src;
    src.fd = f.fd;
    src.buf.resize(png_header_bytes);
    std::array<std::uint8_t, png_header_bytes> head{};
    if (!source_read(src, head.data(), head.size())) return std::nullopt;
    return png_read_size(head);
}

std::optional<byte_store> png_decode_rgba(const picture_file& f, png_size expect, bool* has_alpha) {
    byte_source src;
    src.fd = f.fd;
    src.buf.resize(file_piece);
    return decode_from(std::move(src), expect, has_alpha);
}

}  // namespace kestrelmod::km
