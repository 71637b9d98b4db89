// tolvan-asr with the decoder settings of its first release, so benchmarks
// can set today's figures beside them in one run. Not shipped.
#include "analyzer.h"
#include "tolvan_asr.h"

int main(int argc, char** argv) {
    speech::useDecoderProfile(speech::DecoderProfile::previous);
    return TolvanASR::main(argc, argv);
}
