// A direct time-domain model of the overlap-add convolver for its tests. Every input partition is
// convolved sample by sample with every partition of the response it meets, weighted by that
// partition's envelope (pre-delay, sustain, exponential release) and by the fade of the partition in
// which it is processed; output channel c hears input min(c, inputs - 1) through response channel
// min(c, channels - 1). No transform, no delay line, no recursion.
#ifndef KYR_TEST_OLAD_REFERENCE_H
#define KYR_TEST_OLAD_REFERENCE_H

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kyrtest
{
// A response as the convolver holds it: taps per channel (shorter channels end in zeros), its
// partition count and its block's level reference.
struct OladResponse
{
    std::vector<std::vector<float>> channels;
    uint32_t partitions;
    float gain;
};

// A request handed to the convolver before a process call; times in partitions.
struct OladRequest
{
    uint32_t call;
    int response; // -1: no response
    double pre, sustain, release;
    uint32_t fade; // 0 swaps after one partition
};

struct OladShape
{
    uint32_t part, frame, outputs, delayLine;
};

class OladModel
{
public:
    OladModel(const OladShape& shape, const std::vector<OladResponse>& responses)
        : shape_(shape), responses_(responses)
    {
    }

    // Output channels for the given input channels (all of one length, a whole number of
    // partitions), the requests in call order; each one after the first arrives once the fade
    // before it has ended.
    std::vector<std::vector<double>> render(const std::vector<std::vector<float>>& in,
                                            const std::vector<OladRequest>& requests) const
    {
        const uint32_t P = shape_.part;
        const size_t length = in[0].size();
        const uint32_t steps = static_cast<uint32_t>(length / P);
        const uint32_t inputs = static_cast<uint32_t>(in.size());
        const size_t latency = shape_.frame < P ? P : 0;
        const double scale = 1.0 / std::sqrt(2.0 * P);
        std::vector<std::vector<double>> out(shape_.outputs, std::vector<double>(length, 0.0));

        Slot cur, nxt;
        bool fading = false;
        uint32_t done = 0, fade = 1;
        size_t next = 0;
        size_t silentFrom = length;
        for (uint32_t j = 0; j < steps; ++j)
        {
            // A request reaches the first partition processed after its call has begun.
            while (next < requests.size() && requests[next].call * shape_.frame / P <= j)
            {
                const OladRequest& r = requests[next++];
                if (cur.response < 0)
                {
                    cur = slotFor(r);
                    continue;
                }
                if (fading) return {}; // the table must not queue requests
                nxt = slotFor(r);
                fading = true;
                done = 0;
                fade = std::max(1u, r.fade);
            }
            if (cur.response < 0) continue;

            const double t = fading ? static_cast<double>(done) / fade : 0.0;
            const uint32_t common = fading ? std::min(cur.envelope, nxt.envelope) : 0;
            const uint32_t mixed =
                std::min(shape_.outputs, std::max({inputs, channels(cur), fading ? channels(nxt) : 0u}));
            const Slot* slots[2] = {&cur, fading ? &nxt : nullptr};
            const double share[2] = {1.0 - t, t};
            for (int s = 0; s < 2; ++s)
            {
                if (!slots[s] || slots[s]->response < 0) continue;
                const Slot& slot = *slots[s];
                const OladResponse& h = responses_[static_cast<size_t>(slot.response)];
                for (uint32_t p = 0; p < slot.envelope; ++p)
                {
                    // Both slots run on the current pre-delay.
                    const int64_t q = static_cast<int64_t>(j) - cur.pre - p;
                    if (q < 0) continue;
                    const double w = share[s] * weight(slot, p) * 3.6 / h.gain * scale;
                    // Beyond the partitions both slots share, only the longer one's own channels.
                    const uint32_t used =
                        p < common ? mixed : std::min(shape_.outputs, std::max(inputs, channels(slot)));
                    for (uint32_t c = 0; c < used; ++c)
                    {
                        const std::vector<float>& x = in[std::min(c, inputs - 1)];
                        if (gated(x, static_cast<size_t>(q))) continue;
                        const std::vector<float>& taps = h.channels[std::min(c, channels(slot) - 1)];
                        const size_t from = static_cast<size_t>(q) * P;
                        const size_t shift = static_cast<size_t>(cur.pre + p) * P + latency;
                        for (size_t m = from; m < from + P; ++m)
                            for (size_t k = 0; k < P; ++k)
                            {
                                const size_t tap = static_cast<size_t>(p) * P + k;
                                const size_t n = m + shift + k;
                                if (n >= length) break;
                                if (tap < taps.size()) out[c][n] += w * taps[tap] * x[m];
                            }
                    }
                }
            }

            if (!fading) continue;
            if (++done < fade) continue;
            cur = nxt;
            nxt = Slot();
            fading = false;
            if (cur.response < 0)
            {
                // Faded out: every call after this one writes zeros.
                const size_t end = static_cast<size_t>(j + 1) * P;
                silentFrom = (end + shape_.frame - 1) / shape_.frame * shape_.frame;
                break;
            }
        }
        for (auto& o : out)
            std::fill(o.begin() + static_cast<std::ptrdiff_t>(std::min(silentFrom, length)), o.end(), 0.0);
        return out;
    }

private:
    struct Slot
    {
        int response = -1;
        uint32_t pre = 0, sustain = 0, release = 0, envelope = 0;
    };

    uint32_t channels(const Slot& s) const
    {
        return s.response < 0
                   ? 0u
                   : static_cast<uint32_t>(responses_[static_cast<size_t>(s.response)].channels.size());
    }

    // Partition counts of a request: times round to whole partitions; without sustain and release
    // the whole response plays, as far as the delay line reaches; a sustain and release longer than
    // that are scaled into it.
    Slot slotFor(const OladRequest& r) const
    {
        Slot s;
        s.response = r.response;
        if (r.response < 0) return s;
        const uint32_t M = shape_.delayLine;
        const uint32_t parts = responses_[static_cast<size_t>(r.response)].partitions;
        s.pre = std::min(M, static_cast<uint32_t>(std::nearbyint(r.pre)));
        const uint32_t room = std::min(M, parts + s.pre) - s.pre;
        if (r.sustain == 0.0 && r.release == 0.0)
        {
            s.sustain = s.envelope = room;
            return s;
        }
        double sus = std::nearbyint(r.sustain), rel = std::nearbyint(r.release);
        if (sus + rel > room)
        {
            const double f = room / (sus + rel);
            sus = std::nearbyint(sus * f);
            rel = std::nearbyint(rel * f);
            if (sus + rel > room) sus -= 1;
        }
        s.sustain = static_cast<uint32_t>(sus);
        s.release = static_cast<uint32_t>(rel);
        s.envelope = s.sustain + s.release;
        return s;
    }

    // 1 through the sustain, then (e^(-3k/N) - e^-3) / (1 - e^-3) for release partition k of N.
    static double weight(const Slot& s, uint32_t p)
    {
        if (p < s.sustain) return 1.0;
        const double k = p - s.sustain, N = s.release;
        return (std::exp(-3.0 * k / N) - std::exp(-3.0)) / (1.0 - std::exp(-3.0));
    }

    // A partition whose peak stays at or below -45 dBFS is not convolved.
    bool gated(const std::vector<float>& x, size_t q) const
    {
        float peak = 0.0f;
        for (size_t i = q * shape_.part; i < (q + 1) * shape_.part; ++i)
            peak = std::max(peak, std::fabs(x[i]));
        return !(peak > 0.0056234132f);
    }

    OladShape shape_;
    std::vector<OladResponse> responses_;
};
} // namespace kyrtest

#endif
