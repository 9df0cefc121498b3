/* Bare C floor for reading a model: read the file and inflate it, nothing
 * else. Prints the inflated length so a run can be checked.
 *
 *   floor_inflate <file.Z>
 */
#include <stdio.h>

#include "floor.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: floor_inflate <file.Z>\n", stderr);
        return 2;
    }
    size_t length = 0;
    unsigned char* image = floor_read_inflate(argv[1], &length);
    if (!image) {
        fprintf(stderr, "floor_inflate: cannot read or inflate %s\n", argv[1]);
        return 1;
    }
    free(image);
    printf("%zu\n", length);
    return 0;
}
