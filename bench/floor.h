/* The floor the tool is measured against: the least work any tool must do
 * to read a compressed model file (read it, inflate it) and to write one
 * (deflate an image with the tool's settings). Plain C that also compiles as
 * C++, so the bare C programs and the in-process benchmark share it. */
#ifndef KESTRELMOD_BENCH_FLOOR_H
#define KESTRELMOD_BENCH_FLOOR_H

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#define FLOOR_HEADER 5

/* The whole file in a malloc'd buffer, or NULL. */
static inline unsigned char* floor_read_file(const char* path, size_t* size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return NULL;
    struct stat st;
    unsigned char* buf = NULL;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        size_t want = (size_t)st.st_size, got = 0;
        buf = (unsigned char*)malloc(want);
        while (buf && got < want) {
            ssize_t n = read(fd, buf + got, want - got);
            if (n <= 0) {
                free(buf);
                buf = NULL;
                break;
            }
            got += (size_t)n;
        }
        *size = got;
    }
    close(fd);
    return buf;
}

/* Reads the file and inflates its raw deflate stream into a malloc'd image
 * of the declared length. NULL on any failure. */
static inline unsigned char* floor_read_inflate(const char* path, size_t* length) {
    size_t size = 0;
    unsigned char* file = floor_read_file(path, &size);
    if (!file) return NULL;
    unsigned char* image = NULL;
    if (size >= FLOOR_HEADER && file[0] == 0x11 && file[1] == 0x73) {
        size_t declared = (size_t)file[2] << 16 | (size_t)file[3] << 8 | (size_t)file[4];
        image = (unsigned char*)malloc(declared ? declared : 1);
        z_stream zs;
        memset(&zs, 0, sizeof zs);
        if (image && inflateInit2(&zs, -15) == Z_OK) {
            zs.next_in = file + FLOOR_HEADER;
            zs.avail_in = (uInt)(size - FLOOR_HEADER);
            zs.next_out = image;
            zs.avail_out = (uInt)declared;
            int rc = inflate(&zs, Z_FINISH);
            *length = (size_t)zs.total_out;
            inflateEnd(&zs);
            if (rc != Z_STREAM_END) {
                free(image);
                image = NULL;
            }
        } else {
            free(image);
            image = NULL;
        }
    }
    free(file);
    return image;
}

/* Deflates `image` at level 9 with the tool's settings into a malloc'd
 * container (header and raw stream). NULL on failure. */
static inline unsigned char* floor_deflate(const unsigned char* image, size_t length, size_t* out_size) {
    size_t cap = compressBound((uLong)length) + 16;
    unsigned char* out = (unsigned char*)malloc(cap);
    if (!out) return NULL;
    out[0] = 0x11;
    out[1] = 0x73;
    out[2] = (unsigned char)(length >> 16);
    out[3] = (unsigned char)(length >> 8);
    out[4] = (unsigned char)length;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        free(out);
        return NULL;
    }
    zs.next_in = (Bytef*)image;
    zs.avail_in = (uInt)length;
    zs.next_out = out + FLOOR_HEADER;
    zs.avail_out = (uInt)(cap - FLOOR_HEADER);
    int rc = deflate(&zs, Z_FINISH);
    *out_size = (size_t)zs.total_out + FLOOR_HEADER;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        free(out);
        return NULL;
    }
    return out;
}

/* The edit floor: inflate the input file, then deflate the given image. */
static inline unsigned char* floor_edit(const char* path, const unsigned char* image, size_t length, size_t* out_size) {
    size_t in_length = 0;
    unsigned char* input = floor_read_inflate(path, &in_length);
    if (!input) return NULL;
    free(input);
    return floor_deflate(image, length, out_size);
}

#endif
