/* Bare C floor for an edit: inflate the input file, then deflate the very
 * image the edit writes, at level 9 with the tool's settings, and write the
 * resulting container so it can be compared with the tool's output.
 *
 *   floor_edit <in.Z> <edited.img> <out.Z>
 */
#include <stdio.h>

#include "floor.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fputs("usage: floor_edit <in.Z> <edited.img> <out.Z>\n", stderr);
        return 2;
    }
    size_t length = 0;
    unsigned char* image = floor_read_file(argv[2], &length);
    if (!image) {
        fprintf(stderr, "floor_edit: cannot read %s\n", argv[2]);
        return 1;
    }
    size_t size = 0;
    unsigned char* out = floor_edit(argv[1], image, length, &size);
    free(image);
    if (!out) {
        fprintf(stderr, "floor_edit: cannot inflate %s or deflate the image\n", argv[1]);
        return 1;
    }
    FILE* f = fopen(argv[3], "wb");
    int ok = f && fwrite(out, 1, size, f) == size;
    if (f && fclose(f) != 0) ok = 0;
    free(out);
    if (!ok) {
        fprintf(stderr, "floor_edit: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
