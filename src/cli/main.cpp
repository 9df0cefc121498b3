#include <csignal>
#include <new>

#include "cli/run.hpp"

int main(int argc, char** argv) {
    // A write past the file size limit should fail like any other write.
    std::signal(SIGXFSZ, SIG_IGN);
    km::text_sink out;
    km::text_sink err;
    out.fd = 1;
    err.fd = 2;
    int status;
    try {
        status = km::run(argc, argv, 0, out, err);
    } catch (const std::bad_alloc&) {
        out.buf.clear();
        err.buf.clear();
        err.put("error: out of memory\n");
        status = 1;
    }
    out.flush();
    err.flush();
    return status;
}
