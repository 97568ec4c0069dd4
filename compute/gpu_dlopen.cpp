/*
 * Opens a GPU FFT runtime that is already installed on the host, through dlopen and dlsym, and
 * wraps it in one backend class that serves both CUDA and HIP. A table of library and symbol names
 * describes the vendor; opening loads the libraries, resolves the entry points, selects device 0
 * and reads its name and memory. A transform then uploads the block, runs it in place on the
 * device, downloads it and finishes the rows on the host, reusing plans and buffers under one
 * mutex. The rest probes OpenCL for a device's name and memory, and reports which GPU libraries
 * can be loaded.
 */
#include "compute/gpu_dlopen.h"

#include "base/text.h"

#include <dlfcn.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "compute/fft_cpu.h"

namespace orvane::compute {

namespace {

// Libraries stay loaded for the life of the process: GPU runtimes do not
// survive being unloaded while their state (contexts, plans) is alive.
void* open_first(const std::vector<const char*>& names) {
    // Names are tried in list order and the first one that loads wins.
    for (const char* name : names) {
        // RTLD_NOW makes a library with unresolved symbols fail here, so the next name is tried,
        // instead of failing at a later call. RTLD_LOCAL keeps its symbols out of the lookup scope
        // of libraries loaded afterwards.
        if (void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))
            return h;
    }
    return nullptr;
}

// Looks up one symbol and stores it in fn, which becomes null on failure. Nothing checks the
// signature, so Fn must match the C declaration exactly.
template <class Fn>
bool resolve(void* lib, const char* name, Fn& fn) {
    // The null check on lib matters: glibc defines RTLD_DEFAULT as null, so dlsym would search the
    // whole process instead of failing.
    void* p = lib != nullptr && name != nullptr ? ::dlsym(lib, name) : nullptr;
    fn = reinterpret_cast<Fn>(p);
    return p != nullptr;
}

// The CUDA and HIP runtimes and their FFT libraries share one shape of C
// interface (status 0 is success, the same enum values for what is used
// here); only the names and the FFT handle type differ.
struct GpuApiNames {
    const char* label;
    std::vector<const char*> runtime_libs;
    std::vector<const char*> fft_libs;
    const char* get_device_count;
    const char* set_device;
    std::vector<const char*> get_device_properties;  // newest symbol first
    // Must resolve for the backend to open, though a failing call merely leaves the memory size at
    // 0.0.
    const char* mem_get_info;
    const char* malloc_fn;
    const char* free_fn;
    const char* memcpy_fn;
    const char* plan_1d;
    const char* exec_c2c;
    const char* destroy;
    // Used for the version text alone; a backend opens without it.
    const char* get_version;
};

const GpuApiNames CUDA_NAMES{
    "CUDA/cuFFT",
    {"libcudart.so", "libcudart.so.13", "libcudart.so.12", "libcudart.so.11.0", "libcudart.so.11",
     "libcudart.so.10.2", "libcudart.so.10.1", "libcudart.so.10.0"},
    {"libcufft.so", "libcufft.so.12", "libcufft.so.11", "libcufft.so.10"},
    "cudaGetDeviceCount",
    "cudaSetDevice",
    {"cudaGetDeviceProperties_v2", "cudaGetDeviceProperties"},
    "cudaMemGetInfo",
    "cudaMalloc",
    "cudaFree",
    "cudaMemcpy",
    "cufftPlan1d",
    "cufftExecC2C",
    "cufftDestroy",
    "cufftGetVersion",
};

const GpuApiNames HIP_NAMES{
    "ROCm/hipFFT",
    {"libamdhip64.so", "libamdhip64.so.6", "libamdhip64.so.5"},
    {"libhipfft.so", "libhipfft.so.0"},
    "hipGetDeviceCount",
    "hipSetDevice",
    {"hipGetDevicePropertiesR0600", "hipGetDeviceProperties"},
    "hipMemGetInfo",
    "hipMalloc",
    "hipFree",
    "hipMemcpy",
    "hipfftPlan1d",
    "hipfftExecC2C",
    "hipfftDestroy",
    "hipfftGetVersion",
};

constexpr int MEMCPY_HOST_TO_DEVICE = 1;  // cudaMemcpyHostToDevice, hipMemcpyHostToDevice
constexpr int MEMCPY_DEVICE_TO_HOST = 2;
constexpr int FFT_TYPE_C2C = 0x29;  // CUFFT_C2C, HIPFFT_C2C
// Sign of the exponent. These libraries do not normalise the result, so scale has to carry the
// normalisation.
constexpr int FFT_FORWARD = -1;
// The device properties record starts with the device name (256 chars) in
// every runtime version; the buffer is larger than any version's record.
constexpr std::size_t PROPS_BUFFER_BYTES = 16384;
constexpr std::size_t DEVICE_NAME_CHARS = 256;
// Plans hold device memory, so a ninth distinct (rows, n) shape pushes out the oldest of eight.
constexpr std::size_t MAX_DEVICE_PLANS = 8;

// Handle is the library's plan type: an int for cuFFT, a pointer for hipFFT. Methods ending in
// _locked expect mutex_ to be held by the caller.
template <class Handle>
class DlGpuFft final : public GpuFftBackend {
  public:
    // Returns a backend only once both libraries, the required symbols and device 0 are usable.
    // Failing to read the name or memory is tolerated.
    static std::shared_ptr<GpuFftBackend> open(const GpuApiNames& names) {
        void* rt = open_first(names.runtime_libs);
        void* fft = rt != nullptr ? open_first(names.fft_libs) : nullptr;
        if (fft == nullptr)
            return nullptr;
        // The constructor is private, which rules out make_shared.
        auto b = std::shared_ptr<DlGpuFft>(new DlGpuFft(names.label));
        bool ok =
            resolve(rt, names.get_device_count, b->get_device_count_) &&
            resolve(rt, names.set_device, b->set_device_) &&
            resolve(rt, names.mem_get_info, b->mem_get_info_) &&
            resolve(rt, names.malloc_fn, b->malloc_) && resolve(rt, names.free_fn, b->free_) &&
            resolve(rt, names.memcpy_fn, b->memcpy_) && resolve(fft, names.plan_1d, b->plan_1d_) &&
            resolve(fft, names.exec_c2c, b->exec_c2c_) && resolve(fft, names.destroy, b->destroy_);
        // Dropping a half-resolved object is harmless: it has no plans and no buffer yet, so the
        // destructor makes no call through a null pointer.
        if (!ok)
            return nullptr;
        int (*get_props)(void*, int) = nullptr;
        for (const char* sym : names.get_device_properties) {
            if (resolve(rt, sym, get_props))
                break;
        }
        int count = 0;
        if (b->get_device_count_(&count) != 0 || count < 1)
            return nullptr;
        // Device 0 must be current before mem_get_info_ below, which reports on the current
        // device.
        if (b->set_device_(0) != 0)
            return nullptr;
        if (get_props != nullptr) {
            // An array of 64-bit words gives the record suitable alignment; 16384 / 8 is 2048
            // words, zeroed by make_unique.
            auto props = std::make_unique<std::uint64_t[]>(PROPS_BUFFER_BYTES / 8);
            if (get_props(props.get(), 0) == 0) {
                const char* name = reinterpret_cast<const char*>(props.get());
                // strnlen bounds the read at 256 characters even if the name field has no
                // terminator.
                b->device_name_ = trim_copy(std::string(name, ::strnlen(name, DEVICE_NAME_CHARS)));
            }
        }
        std::size_t free_bytes = 0;
        std::size_t total_bytes = 0;
        if (b->mem_get_info_(&free_bytes, &total_bytes) == 0) {
            b->memory_gb_ = static_cast<double>(total_bytes) / BYTES_PER_GIB;
        }
        return b;
    }

    // Takes no lock, because it runs when the last shared_ptr is gone and no transform can still
    // be using the object.
    ~DlGpuFft() override {
        for (auto& [key, plan] : plans_)
            destroy_(plan);
        if (device_buf_ != nullptr)
            free_(device_buf_);
    }

    std::string label() const override { return label_; }
    std::string device_name() const override { return device_name_; }
    double memory_gb() const override { return memory_gb_; }

    bool fft_mag_2d(const std::complex<float>* in, std::size_t rows, std::size_t n, float* out,
                    float scale) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return run_locked(in, rows, n, out, scale);
    }

    bool fft_mag_2d(const float* in_real, std::size_t rows, std::size_t n, float* out,
                    float scale) override {
        // Locked before widening, since host_ is shared between callers.
        std::lock_guard<std::mutex> lock(mutex_);
        // The device transform is complex-to-complex; a real block is widened
        // on the host, which keeps one code path and the same full spectrum.
        const std::size_t total = rows * n;
        if (host_.size() < total)
            host_.resize(total);
        for (std::size_t i = 0; i < total; ++i)
            host_[i] = {in_real[i], 0.0f};
        return run_locked(host_.data(), rows, n, out, scale);
    }

  private:
    explicit DlGpuFft(std::string label) : label_(std::move(label)) {}

    // Runs one block through upload, transform and download. out is written only after the
    // download succeeds, so a false return leaves it untouched.
    bool run_locked(const std::complex<float>* in, std::size_t rows, std::size_t n, float* out,
                    float scale) {
        if (rows == 0 || n == 0)
            return true;
        // The plan call takes both the length and the batch count as int.
        if (n > static_cast<std::size_t>(INT_MAX) || rows > static_cast<std::size_t>(INT_MAX)) {
            return false;
        }
        const std::size_t total = rows * n;
        const std::size_t bytes = total * sizeof(std::complex<float>);
        // The current device is a per-thread setting in CUDA and HIP, and callers may come from
        // different threads, so it is set on each call.
        if (set_device_(0) != 0)
            return false;
        if (bytes > device_bytes_) {
            if (device_buf_ != nullptr)
                free_(device_buf_);
            // The old buffer is freed before the larger one is requested, so the two never occupy
            // the device together. Clearing both fields first makes a failed allocation look like
            // an empty buffer to the next call.
            device_buf_ = nullptr;
            device_bytes_ = 0;
            if (malloc_(&device_buf_, bytes) != 0)
                return false;
            device_bytes_ = bytes;
        }
        Handle plan{};
        if (!plan_locked(rows, n, plan))
            return false;
        if (memcpy_(device_buf_, in, bytes, MEMCPY_HOST_TO_DEVICE) != 0)
            return false;
        // Input and output are the same buffer, so one allocation of rows * n complex values is
        // enough.
        if (exec_c2c_(plan, device_buf_, device_buf_, FFT_FORWARD) != 0)
            return false;
        // For real input, in already points into host_. That overload has grown it to total, so
        // this resize cannot run and move the data.
        if (host_.size() < total)
            host_.resize(total);
        if (memcpy_(host_.data(), device_buf_, bytes, MEMCPY_DEVICE_TO_HOST) != 0)
            return false;
        // Rows are finished one by one in the centred layout: with n = 4, the output order is bins
        // 2, 3, 0, 1.
        for (std::size_t r = 0; r < rows; ++r) {
            shift_mag_scale_row(host_.data() + r * n, n, out + r * n, scale);
        }
        return true;
    }

    // Finds or creates the plan for a (rows, n) pair. The batch count is part of the plan, so 64
    // and 65 rows of length 1024 need two plans.
    bool plan_locked(std::size_t rows, std::size_t n, Handle& plan) {
        const auto key = std::make_pair(rows, n);
        auto it = plans_.find(key);
        if (it != plans_.end()) {
            plan = it->second;
            return true;
        }
        // Created before anything is evicted, so a failure here keeps the cached plans intact.
        if (plan_1d_(&plan, static_cast<int>(n), FFT_TYPE_C2C, static_cast<int>(rows)) != 0) {
            return false;
        }
        // Eviction follows insertion order; a cache hit does not renew a plan. order_ and plans_
        // hold the same keys, so the lookup of the front key succeeds.
        if (order_.size() >= MAX_DEVICE_PLANS) {
            auto old = plans_.find(order_.front());
            destroy_(old->second);
            plans_.erase(old);
            order_.pop_front();
        }
        plans_.emplace(key, plan);
        order_.push_back(key);
        return true;
    }

    std::string label_;
    std::string device_name_;
    double memory_gb_ = 0.0;

    // Entry points return 0 on success. They are called without null checks because open discards
    // an object on which one of them is missing.
    int (*get_device_count_)(int*) = nullptr;
    int (*set_device_)(int) = nullptr;
    int (*mem_get_info_)(std::size_t*, std::size_t*) = nullptr;
    int (*malloc_)(void**, std::size_t) = nullptr;
    int (*free_)(void*) = nullptr;
    int (*memcpy_)(void*, const void*, std::size_t, int) = nullptr;
    // Arguments are plan, transform length, type and batch count.
    int (*plan_1d_)(Handle*, int, int, int) = nullptr;
    int (*exec_c2c_)(Handle, void*, void*, int) = nullptr;
    int (*destroy_)(Handle) = nullptr;

    // Device work is serialised: one plan and one device buffer are shared.
    std::mutex mutex_;
    void* device_buf_ = nullptr;
    // Capacity of device_buf_ in bytes; it grows to the largest block seen and does not shrink.
    std::size_t device_bytes_ = 0;
    // Serves both as the widened copy of real input and as the download target.
    std::vector<std::complex<float>> host_;
    std::map<std::pair<std::size_t, std::size_t>, Handle> plans_;
    // Keys of plans_, oldest first; change the two together.
    std::deque<std::pair<std::size_t, std::size_t>> order_;
};

// Gives the library's version number as plain digits, or "installed" if it cannot be read.
std::string library_version(const GpuApiNames& names) {
    void* fft = open_first(names.fft_libs);
    int (*get_version)(int*) = nullptr;
    int v = 0;
    if (resolve(fft, names.get_version, get_version) && get_version(&v) == 0 && v > 0) {
        return std::to_string(v);
    }
    return "installed";
}

// Needs both libraries to load but does not ask for a device, so a component can be available
// while opening its backend returns nullptr.
GpuComponentInfo component(const char* name, const GpuApiNames& names) {
    GpuComponentInfo info{name, false, "NOT FOUND"};
    if (open_first(names.runtime_libs) != nullptr && open_first(names.fft_libs) != nullptr) {
        info.available = true;
        info.detail = library_version(names);
    }
    return info;
}

// OpenCL C interface, by value: cl_uint is 32 bits, cl_device_type 64.
using ClGetPlatformIds = std::int32_t (*)(std::uint32_t, void**, std::uint32_t*);
using ClGetDeviceIds = std::int32_t (*)(void*, std::uint64_t, std::uint32_t, void**,
                                        std::uint32_t*);
using ClGetDeviceInfo = std::int32_t (*)(void*, std::uint32_t, std::size_t, void*, std::size_t*);
constexpr std::uint64_t CL_DEVICE_TYPE_GPU_BIT = 1u << 2;
constexpr std::uint32_t CL_DEVICE_NAME_PARAM = 0x102B;
constexpr std::uint32_t CL_DEVICE_GLOBAL_MEM_SIZE_PARAM = 0x101F;
constexpr std::uint32_t MAX_CL_PLATFORMS = 64;

void* open_opencl() {
    // The versioned name goes first, as the plain one usually comes with development packages.
    return open_first({"libOpenCL.so.1", "libOpenCL.so"});
}

}  // namespace

std::shared_ptr<GpuFftBackend> open_cuda_cufft_backend() {
    return DlGpuFft<int>::open(CUDA_NAMES);
}

std::shared_ptr<GpuFftBackend> open_hip_hipfft_backend() {
    return DlGpuFft<void*>::open(HIP_NAMES);
}

std::optional<OpenClDevice> probe_opencl_gpu() {
    void* lib = open_opencl();
    ClGetPlatformIds get_platforms = nullptr;
    ClGetDeviceIds get_devices = nullptr;
    ClGetDeviceInfo get_info = nullptr;
    if (!resolve(lib, "clGetPlatformIDs", get_platforms) ||
        !resolve(lib, "clGetDeviceIDs", get_devices) ||
        !resolve(lib, "clGetDeviceInfo", get_info)) {
        return std::nullopt;
    }
    std::uint32_t n_platforms = 0;
    if (get_platforms(0, nullptr, &n_platforms) != 0 || n_platforms == 0)
        return std::nullopt;
    // Caps the array allocated from a count that the loader supplies.
    if (n_platforms > MAX_CL_PLATFORMS)
        n_platforms = MAX_CL_PLATFORMS;
    std::vector<void*> platforms(n_platforms, nullptr);
    if (get_platforms(n_platforms, platforms.data(), &n_platforms) != 0)
        return std::nullopt;
    // The second call may report the number of platforms present, not the number written. With 70
    // present, 64 are filled and the count is brought back to 64.
    if (n_platforms > platforms.size())
        n_platforms = static_cast<std::uint32_t>(platforms.size());
    for (std::uint32_t i = 0; i < n_platforms; ++i) {
        void* device = nullptr;
        std::uint32_t n_devices = 0;
        // Asks for one device. A platform without a GPU answers with an error, which means trying
        // the next platform, not giving up.
        if (get_devices(platforms[i], CL_DEVICE_TYPE_GPU_BIT, 1, &device, &n_devices) != 0 ||
            n_devices == 0 || device == nullptr) {
            continue;
        }
        OpenClDevice out;
        char name[1024] = {};
        // Passing one byte less than the zeroed buffer keeps a terminator at the end.
        if (get_info(device, CL_DEVICE_NAME_PARAM, sizeof name - 1, name, nullptr) == 0) {
            out.name = trim_copy(std::string(name, ::strnlen(name, sizeof name)));
        }
        std::uint64_t mem = 0;
        if (get_info(device, CL_DEVICE_GLOBAL_MEM_SIZE_PARAM, sizeof mem, &mem, nullptr) == 0) {
            out.global_mem_gb = static_cast<double>(mem) / BYTES_PER_GIB;
        }
        return out;
    }
    return std::nullopt;
}

std::vector<GpuComponentInfo> gpu_component_infos() {
    std::vector<GpuComponentInfo> rows;
    rows.push_back(component("cuFFT", CUDA_NAMES));
    rows.push_back(component("hipFFT", HIP_NAMES));
    GpuComponentInfo cl{"OpenCL", false, "NOT FOUND"};
    ClGetPlatformIds get_platforms = nullptr;
    // Checks for the loader and one symbol; no platform or device is queried.
    if (resolve(open_opencl(), "clGetPlatformIDs", get_platforms)) {
        cl.available = true;
        cl.detail = "installed";
    }
    rows.push_back(cl);
    return rows;
}

}  // namespace orvane::compute
