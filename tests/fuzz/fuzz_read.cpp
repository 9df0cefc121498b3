// Container bytes -> unwrap -> read the model -> both reports into a sink.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "container/container.hpp"
#include "model/reader.hpp"
#include "report/report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    km::text_sink err;
    auto image = km::unwrap_container(std::vector<std::uint8_t>(data, data + size), err);
    if (!image) return 0;
    auto m = std::make_unique<km::model>();
    if (!km::read_model(*m, image->image, image->length, err)) return 0;
    image.reset();
    km::text_sink out;
    km::json_emit_model(out, *m, "fuzz.Z");
    km::json_emit_validation(out, *m, "fuzz.Z");
    km::free_model(*m);
    return 0;
}
