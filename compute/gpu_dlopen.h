#pragma once
// GPU FFT backends loaded at run time with dlopen, so the program builds and
// runs without any GPU SDK and uses one when the host has it:
//   primary:   the CUDA runtime with cuFFT        ("CUDA/cuFFT"), device 0
//   secondary: the HIP runtime with hipFFT (ROCm)  ("ROCm/hipFFT"), device 0
// An Apple MPS backend cannot exist on Linux, so the secondary backend never
// binds to one here.
//
// Thread-safety: the open/probe functions may be called from any thread; a
// returned backend serialises its own device work.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/gpu_backend.h"
#include "compute/host_env.h"

namespace orvane::compute {

// nullptr when the libraries are missing or report no device.
std::shared_ptr<GpuFftBackend> open_cuda_cufft_backend();
std::shared_ptr<GpuFftBackend> open_hip_hipfft_backend();

// First GPU-type device of the first OpenCL platform that has one, through
// the ICD loader (libOpenCL.so.1).
std::optional<OpenClDevice> probe_opencl_gpu();

// One GPU component as the start-up dependency table lists it.
struct GpuComponentInfo {
    std::string name;  // "cuFFT", "hipFFT", "OpenCL"
    bool available = false;
    std::string detail;  // version text when it can be told, else "installed"; "NOT FOUND"
};
// The three rows in their order: primary backend, secondary backend, OpenCL probe.
std::vector<GpuComponentInfo> gpu_component_infos();

}  // namespace orvane::compute
