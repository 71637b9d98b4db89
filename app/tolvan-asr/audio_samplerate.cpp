// The audio layer on libsamplerate: mono buffers of 16-bit or float samples,
// and a converter that keeps its resampler state for the whole stream.
#include "audio.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

namespace audio {

std::optional<AudioFormat> makeFormat(SampleType type, double sampleRate, uint32_t channels,
                                      bool interleaved) {
    // The comparison is negated so that a NaN rate is refused too: NaN > 0.0 is false, so !(...)
    // is true. Infinity passes that test and needs the isfinite check.
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate) || channels == 0) return std::nullopt;
    return AudioFormat{type, sampleRate, channels, interleaved};
}

std::shared_ptr<PcmBuffer> makeBuffer(const AudioFormat& format, uint32_t capacity) {
    // Refusing zero capacity also means that the sample vector matching the format is not empty,
    // so its channel data pointer is not null.
    if (capacity == 0 || format.channelCount != 1) return nullptr;
    auto buffer = std::make_shared<PcmBuffer>();
    buffer->format = format;
    buffer->frameCapacity = capacity;
    // Only the vector for the format's own sample type is filled; the other stays empty and its
    // accessor gives nullptr. frameLength stays 0 until a caller sets it.
    if (format.sampleType == SampleType::int16)
        buffer->int16Data.assign(capacity, 0);
    else
        buffer->floatData.assign(capacity, 0.0f);
    return buffer;
}

namespace {

void appendAsFloat(const PcmBuffer& in, std::vector<float>& out) {
    const uint32_t n = in.frameLength;
    if (in.format.sampleType == SampleType::int16) {
        const int16_t* s = in.int16ChannelData();
        // Dividing by 32768 maps the 16-bit range onto [-1, 1): -32768 becomes -1.0 and 16384
        // becomes 0.5. storeFrom multiplies by the same factor, so unchanged samples come back
        // exactly.
        for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<float>(s[i]) / 32768.0f);
    } else {
        const float* s = in.floatChannelData();
        out.insert(out.end(), s, s + n);
    }
}

void storeFrom(const float* samples, size_t n, PcmBuffer& out) {
    if (out.format.sampleType == SampleType::int16) {
        int16_t* d = out.int16ChannelData();
        for (size_t i = 0; i < n; ++i) {
            float v = std::round(samples[i] * 32768.0f);
            // Full scale 1.0 scales to 32768, one more than int16_t holds, so it is clamped to
            // 32767. Clamping has to come before the cast, because casting an out-of-range float
            // to an integer is undefined.
            d[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
        }
    } else {
        std::copy(samples, samples + n, out.floatChannelData());
    }
}

// Owns the resampler state and the samples not yet consumed. A null state_ means that both rates
// are equal and convert only changes the sample type. Calls change pending_ and the resampler
// history, so pieces of one stream must be passed in order.
class SampleRateConverter final : public Converter {
public:
    SampleRateConverter(const AudioFormat& from, const AudioFormat& to, SRC_STATE* state)
        : from_(from), to_(to), state_(state), ratio_(to.sampleRate / from.sampleRate) {}
    ~SampleRateConverter() override {
        if (state_) src_delete(state_);
    }

    const AudioFormat& inputFormat() const override { return from_; }
    const AudioFormat& outputFormat() const override { return to_; }

    // Works in two steps: drain the input block into pending_ as floats, then resample or copy as
    // much as fits into the output. Input that does not fit stays in pending_ for the next call.
    bool convert(PcmBuffer& output, std::optional<ConvertError>& error,
                 const InputBlock& input) override {
        error.reset();
        output.frameLength = 0;
        if (output.format != to_) {
            error = ConvertError{"output buffer is not in the converter's output format"};
            return false;
        }
        bool ended = false;
        // Gather what the block offers for this pass.
        for (;;) {
            // Starts as noDataNow, so a block that leaves the status untouched ends the gathering
            // instead of looping.
            InputStatus status = InputStatus::noDataNow;
            std::shared_ptr<PcmBuffer> piece = input(status);
            if (status == InputStatus::haveData && piece) {
                if (piece->format != from_) {
                    error = ConvertError{"input buffer is not in the converter's input format"};
                    return false;
                }
                // Samples go behind those left from earlier calls, which keeps the stream in
                // order. The loop asks again until the block reports something other than haveData
                // or returns no buffer.
                appendAsFloat(*piece, pending_);
                continue;
            }
            ended = status == InputStatus::endOfStream;
            break;
        }

        // Sized to the output's capacity, so made can never exceed what storeFrom may write into
        // the output buffer.
        std::vector<float> produced(output.frameCapacity);
        size_t made = 0;
        if (!state_) {
            // Same rate: only the sample type changes.
            made = std::min<size_t>(pending_.size(), output.frameCapacity);
            std::copy(pending_.begin(), pending_.begin() + made, produced.begin());
            pending_.erase(pending_.begin(), pending_.begin() + made);
        } else {
            size_t used = 0;
            // src_process may take only part of the input or fill only part of the output in one
            // call, so the loop advances both offsets and calls again.
            for (;;) {
                SRC_DATA data{};
                data.data_in = pending_.data() + used;
                data.input_frames = static_cast<long>(pending_.size() - used);
                data.data_out = produced.data() + made;
                data.output_frames = static_cast<long>(produced.size() - made);
                data.end_of_input = ended ? 1 : 0;
                data.src_ratio = ratio_;
                int rc = src_process(state_, &data);
                if (rc != 0) {
                    // Queued input is dropped on failure, so the next call does not hand the same
                    // samples to the resampler again.
                    pending_.clear();
                    error = ConvertError{src_strerror(rc)};
                    return false;
                }
                used += static_cast<size_t>(data.input_frames_used);
                made += static_cast<size_t>(data.output_frames_gen);
                // Stops when nothing more comes out, the output is full, or all input is taken.
                // After end of input the last condition is off, so calls with zero input frames
                // continue and flush the resampler's tail.
                if (data.output_frames_gen == 0 || made == produced.size() ||
                    (used == pending_.size() && !ended))
                    break;
            }
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(used));
        }
        storeFrom(produced.data(), made, output);
        output.frameLength = static_cast<uint32_t>(made);
        return true;
    }

private:
    AudioFormat from_, to_;
    SRC_STATE* state_;
    double ratio_;
    std::vector<float> pending_;  // input the resampler has not taken yet
};

}  // namespace

std::unique_ptr<Converter> makeConverter(const AudioFormat& from, const AudioFormat& to) {
    if (from.channelCount != 1 || to.channelCount != 1) return nullptr;
    SRC_STATE* state = nullptr;
    // Equal rates need no resampler, so state stays null and convert takes its copying branch.
    if (from.sampleRate != to.sampleRate) {
        double ratio = to.sampleRate / from.sampleRate;
        // libsamplerate accepts ratios from 1/256 to 256; 16000 to 48000 gives 3.
        if (!src_is_valid_ratio(ratio)) return nullptr;
        int err = 0;
        state = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err);
        if (!state) return nullptr;
    }
    // The converter takes over state and frees it in its destructor.
    return std::make_unique<SampleRateConverter>(from, to, state);
}

}  // namespace audio
