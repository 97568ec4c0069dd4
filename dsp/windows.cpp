// Window coefficients and their least-recently-used cache.
#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <utility>

#include "dsp/engine.h"

namespace orvane::dsp {

namespace {

// Modified Bessel function of the first kind, order 0, by its power series; the
// terms fall off fast for the arguments a Kaiser window of beta 8.6 needs.
double bessel_i0(double x) {
    double sum = 1.0;
    double term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 500; ++k) {
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

std::vector<float> build_window(std::string_view name, std::size_t n) {
    std::vector<float> w(n, 1.0f);
    if (n <= 1 || name == "Rectangular")
        return w;
    const double denom = static_cast<double>(n - 1);
    const double two_pi = 2.0 * std::numbers::pi;
    if (name == "Kaiser") {
        constexpr double beta = 8.6;
        const double alpha = denom / 2.0;
        const double norm = bessel_i0(beta);
        for (std::size_t i = 0; i < n; ++i) {
            const double r = (static_cast<double>(i) - alpha) / alpha;
            const double arg = std::max(0.0, 1.0 - r * r);
            w[i] = static_cast<float>(bessel_i0(beta * std::sqrt(arg)) / norm);
        }
        return w;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double x = two_pi * static_cast<double>(i) / denom;
        double v;
        if (name == "Hamming") {
            v = 0.54 - 0.46 * std::cos(x);
        } else if (name == "Blackman") {
            v = 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x);
        } else {
            v = 0.5 - 0.5 * std::cos(x);
        }
        w[i] = static_cast<float>(v);
    }
    return w;
}

// LRU cache keyed by (name, size). Entries are immutable and shared, so a
// window stays alive for as long as any caller holds it, whatever the cache does.
class WindowCache {
  public:
    Window get(std::string_view name, std::size_t size) {
        Key key{std::string(name), size};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (Window w = find_locked(key))
                return w;
        }
        // Built outside the lock: a 40000-point window takes long enough that
        // other threads should not wait on it. Two threads may build the same
        // window; the first inserted wins and both results are identical.
        auto built = std::make_shared<const std::vector<float>>(build_window(name, size));
        std::lock_guard<std::mutex> lock(mutex_);
        if (Window w = find_locked(key))
            return w;
        lru_.push_front(key);
        index_.emplace(std::move(key), Entry{built, lru_.begin()});
        while (index_.size() > Orvane20MHzEngine::WINDOW_CACHE_CAPACITY) {
            index_.erase(lru_.back());
            lru_.pop_back();
        }
        return built;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        index_.clear();
        lru_.clear();
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return index_.size();
    }

  private:
    using Key = std::pair<std::string, std::size_t>;
    struct Entry {
        Window window;
        std::list<Key>::iterator pos;
    };

    Window find_locked(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end())
            return nullptr;
        lru_.splice(lru_.begin(), lru_, it->second.pos);
        return it->second.window;
    }

    std::mutex mutex_;
    std::list<Key> lru_;  // most recently used first
    std::map<Key, Entry> index_;
};

WindowCache& window_cache() {
    static WindowCache cache;
    return cache;
}

}  // namespace

Window Orvane20MHzEngine::get_window(std::string_view window_name, std::size_t size) {
    return window_cache().get(window_name, size);
}

void Orvane20MHzEngine::clear_window_cache() {
    window_cache().clear();
}

std::size_t Orvane20MHzEngine::window_cache_size() {
    return window_cache().size();
}

}  // namespace orvane::dsp
