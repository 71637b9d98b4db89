// The engine with an analyzer that asks for 48 kHz float audio, so that the
// conversion path runs end to end.
#include "tolvan_asr.h"

int main(int argc, char** argv) {
    speech::overrideBestAudioFormat(audio::makeFormat(audio::SampleType::float32, 48000.0, 1, true));
    return TolvanASR::main(argc, argv);
}
