// Audio formats, PCM buffers and a stateful sample-rate/sample-format
// converter: the small audio layer the speech engine builds on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace audio {

enum class SampleType { int16, float32 };

struct AudioFormat {
    SampleType sampleType = SampleType::int16;
    double sampleRate = 16000.0;
    uint32_t channelCount = 1;
    bool interleaved = true;

    bool operator==(const AudioFormat&) const = default;
};

// Gives a format for the described audio, or none when the values describe
// nothing usable (a rate that is not positive, no channels).
std::optional<AudioFormat> makeFormat(SampleType type, double sampleRate, uint32_t channels,
                                      bool interleaved);

// Mono PCM buffer: one channel of samples in the format's sample type.
struct PcmBuffer {
    AudioFormat format;
    uint32_t frameCapacity = 0;
    uint32_t frameLength = 0;
    std::vector<int16_t> int16Data;   // used when format.sampleType == int16
    std::vector<float> floatData;     // used when format.sampleType == float32

    int16_t* int16ChannelData() { return int16Data.empty() ? nullptr : int16Data.data(); }
    float* floatChannelData() { return floatData.empty() ? nullptr : floatData.data(); }
    const int16_t* int16ChannelData() const { return int16Data.empty() ? nullptr : int16Data.data(); }
    const float* floatChannelData() const { return floatData.empty() ? nullptr : floatData.data(); }
};

// A buffer with room for `capacity` frames, or none (multi-channel formats and
// a zero capacity are refused).
std::shared_ptr<PcmBuffer> makeBuffer(const AudioFormat& format, uint32_t capacity);

// Status the input block reports to the converter.
enum class InputStatus { haveData, noDataNow, endOfStream };

using InputBlock = std::function<std::shared_ptr<PcmBuffer>(InputStatus& status)>;

struct ConvertError {
    std::string description;
};

// Converts one format into another. One converter keeps its resampling
// history between calls, so a stream cut into pieces converts like one piece.
class Converter {
public:
    virtual ~Converter() = default;
    virtual const AudioFormat& inputFormat() const = 0;
    virtual const AudioFormat& outputFormat() const = 0;
    // Fills `output` (setting its frame length) with converted audio, asking
    // `input` for data as often as it needs. Returns false and fills `error`
    // when conversion fails.
    virtual bool convert(PcmBuffer& output, std::optional<ConvertError>& error,
                         const InputBlock& input) = 0;
};

// A converter between two mono formats, or none.
std::unique_ptr<Converter> makeConverter(const AudioFormat& from, const AudioFormat& to);

}  // namespace audio
