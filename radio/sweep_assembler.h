#pragma once
// The frame assembler is pure signal bookkeeping and lives with the DSP core,
// which its offline self-test needs; radio code reaches it under this name.
#include "dsp/sweep_frames.h"

namespace orvane::radio {

using SweepFrame = dsp::SweepFrame;
using Sweep20MHzAssembler = dsp::Sweep20MHzAssembler;

}  // namespace orvane::radio
