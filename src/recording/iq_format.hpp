#pragma once
// The data formats an IQ recording can be stored in: SigMF's interleaved
// I-then-Q samples as 32-bit floats, 16-bit or 8-bit integers.

#include <cstddef>
#include <cstdint>

namespace tidelark {

enum class IqFormat : std::uint8_t { Cf32, Ci16, Ci8 };

// The SigMF core:datatype of the format.
constexpr const char* sigmf_datatype(IqFormat format) {
    switch (format) {
        case IqFormat::Ci16: return "ci16_le";
        case IqFormat::Ci8: return "ci8";
        case IqFormat::Cf32: break;
    }
    return "cf32_le";
}

// The data file's extension, with its dot.
constexpr const char* data_extension(IqFormat format) {
    switch (format) {
        case IqFormat::Ci16: return ".ci16";
        case IqFormat::Ci8: return ".ci8";
        case IqFormat::Cf32: break;
    }
    return ".cf32";
}

// Bytes of one complex sample in the data file.
constexpr std::size_t bytes_per_sample(IqFormat format) {
    switch (format) {
        case IqFormat::Ci16: return 4;
        case IqFormat::Ci8: return 2;
        case IqFormat::Cf32: break;
    }
    return 8;
}

// What a sample value of 1.0 becomes in an integer format when the radio
// gives no full scale of its own; 1 for floats, which are stored unchanged.
constexpr double default_full_scale(IqFormat format) {
    switch (format) {
        case IqFormat::Ci16: return 32767.0;
        case IqFormat::Ci8: return 127.0;
        case IqFormat::Cf32: break;
    }
    return 1.0;
}

}  // namespace tidelark
