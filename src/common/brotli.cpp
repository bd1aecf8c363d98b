/*
 * Decompresses a whole in-memory brotli stream into a growing buffer with one decoder, which
 * DecoderDeleter frees on every return. The output starts at four times the input plus 1 KiB and
 * doubles whenever the decoder asks for room.
 */
#include "common/brotli.hpp"

#include <brotli/decode.h>
#include <memory>
#include <new>

namespace velmara {

namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

} // namespace

Result<Bytes> brotli_decompress(std::span<const unsigned char> compressed) {
    try {
        std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
            BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
        if (!decoder)
            return make_error("brotli: cannot create a decoder");

        Bytes out;
        std::size_t available_in = compressed.size();
        const std::uint8_t* next_in = compressed.data();
        // Start at a few times the input, the usual ratio for text, and double from there.
        out.resize(compressed.size() * 4 + 1024);
        std::size_t produced = 0;
        while (true) {
            std::size_t available_out = out.size() - produced;
            // The pointers are worked out again on each pass because the resize below may move the
            // buffer.
            std::uint8_t* next_out = out.data() + produced;
            auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                        &available_out, &next_out, nullptr);
            // available_out counts unused room, so a 5000-byte buffer with 1200 left means 3800
            // bytes produced.
            produced = out.size() - available_out;
            switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Input left over after the stream ends means trailing data, which is refused.
                if (available_in != 0)
                    return make_error("brotli: data after the end of the stream");
                out.resize(produced);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                out.resize(out.size() * 2);
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // The whole input was given at once, so asking for more means the stream stops
                // early.
                return make_error("brotli: the stream is truncated");
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return make_error(std::string("brotli: ") +
                                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
            }
        }
    } catch (const std::bad_alloc&) {
        return make_error("brotli: out of memory");
    }
}

} // namespace velmara
