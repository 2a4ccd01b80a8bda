#include "synccore/drift.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "correlate_workspace.hpp"
#include "sound_gate.hpp"
#include "synccore/model.hpp"
#include "synccore/numeric.hpp"
#include "window_dot.hpp"

namespace synccore::drift {

namespace {

constexpr float min_overlap_s = 60.0f;
constexpr int64_t window_frames = 1250;       // 20 s
constexpr int64_t step_frames = 625;          // 10 s
constexpr int64_t min_margin_frames = 31;     // of b around each window
constexpr double margin_per_frame = 0.55e-3;  // of the overlap, beyond that
constexpr uint64_t window_min_overlap = 625;  // frames
constexpr float window_min_confidence = 5.0f;
constexpr std::size_t min_windows = 3;
// Windows within this of the robust line are never left out (a quarter of a frame).
constexpr double min_residual_s = 0.004;
// Audio lags within this of their line are never outliers.
constexpr double refine_min_spread_s = 50e-6;

struct Point {
    double x, y;  // b's time (s) at the window's start; lag of a against b there (s)
};

struct Line {
    double c = 0, s = 0;  // y = c + s * x
};

// The middle value (of an even count, the mean of the two middle ones), by selection: the values
// a full sort in the total order puts at the middle ranks, in a time linear in the count (the
// repeated median takes one of every window's slopes to the others).
double median_of(std::vector<double> v) {
    const std::size_t n = v.size();
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end(), num::TotalLess{});
    if (n % 2) return *mid;
    // The rank below the middle is the highest of the values before it.
    return (*std::max_element(v.begin(), mid, num::TotalLess{}) + *mid) / 2.0;
}

// Least squares over the kept points; with a fixed slope only the intercept is fitted.
std::optional<Line> fit_line(const std::vector<Point>& pts, const std::vector<bool>& keep, std::size_t min_points,
                             std::optional<double> slope) {
    double n = 0, sx = 0, sy = 0;
    for (std::size_t i = 0; i < pts.size(); ++i)
        if (keep[i]) {
            n += 1.0;
            sx += pts[i].x;
            sy += pts[i].y;
        }
    if (n < static_cast<double>(min_points)) return std::nullopt;
    const double mx = sx / n, my = sy / n;
    if (slope) return Line{my - *slope * mx, *slope};
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < pts.size(); ++i)
        if (keep[i]) {
            sxx += (pts[i].x - mx) * (pts[i].x - mx);
            sxy += (pts[i].x - mx) * (pts[i].y - my);
        }
    if (!(sxx > 0)) return std::nullopt;
    const double s = sxy / sxx;
    return Line{my - s * mx, s};
}

// The standard error of a fitted slope, from the kept points' scatter about the line.
double slope_error(const std::vector<Point>& pts, const std::vector<bool>& keep, const Line& line) {
    double n = 0, sx = 0;
    for (std::size_t i = 0; i < pts.size(); ++i)
        if (keep[i]) {
            n += 1.0;
            sx += pts[i].x;
        }
    if (!(n > 2.0)) return 0.0;
    const double mx = sx / n;
    double sxx = 0, sse = 0;
    for (std::size_t i = 0; i < pts.size(); ++i)
        if (keep[i]) {
            const double e = pts[i].y - (line.c + line.s * pts[i].x);
            sxx += (pts[i].x - mx) * (pts[i].x - mx);
            sse += e * e;
        }
    return sxx > 0 ? std::sqrt(sse / (n - 2.0) / sxx) : 0.0;
}

// The line most of the points follow (slope fixed when given): the repeated median (each point's
// median slope to the others, then the median of those, and the median intercept), which half the
// points may leave anywhere without moving.
Line median_line(const std::vector<Point>& pts, std::optional<double> slope) {
    double s = 0;
    if (slope) {
        s = *slope;
    } else {
        std::vector<double> slopes, each;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            each.clear();
            for (std::size_t j = 0; j < pts.size(); ++j)
                if (pts[j].x != pts[i].x) each.push_back((pts[j].y - pts[i].y) / (pts[j].x - pts[i].x));
            if (!each.empty()) slopes.push_back(median_of(each));
        }
        if (!slopes.empty()) s = median_of(slopes);
    }
    std::vector<double> cuts;
    for (const auto& p : pts) cuts.push_back(p.y - s * p.x);
    return Line{cuts.empty() ? 0.0 : median_of(cuts), s};
}

// The robust line through the points (slope fixed when given): from the line most of them
// follow, least squares without the points far off it, again until nothing changes; residuals
// within min_spread are never far off. keep: the points of the line; error: the slope's standard
// error (0 when the slope was given).
std::optional<Line> robust_line(const std::vector<Point>& pts, std::size_t min_points, std::optional<double> slope,
                                double min_spread, std::vector<bool>& keep, double* error = nullptr) {
    keep.assign(pts.size(), true);
    if (pts.size() < min_points) return std::nullopt;
    std::optional<Line> line = median_line(pts, slope);
    for (int round = 0; line && round < 8; ++round) {
        std::vector<double> res;
        for (std::size_t i = 0; i < pts.size(); ++i)
            if (keep[i]) res.push_back(std::fabs(pts[i].y - (line->c + line->s * pts[i].x)));
        const double limit = std::max(min_spread, num::three_sigma_per_mad * median_of(res));
        bool changed = false;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            const bool k = std::fabs(pts[i].y - (line->c + line->s * pts[i].x)) <= limit;
            changed = changed || k != keep[i];
            keep[i] = k;
        }
        if (!changed && round > 0) break;
        line = fit_line(pts, keep, min_points, slope);
    }
    if (!line || !(1.0 + line->s > 0)) return std::nullopt;
    if (error) *error = slope ? 0.0 : slope_error(pts, keep, *line);
    return line;
}

// robust_line with the audio's spread, counting the points kept.
std::optional<Line> robust_line(const std::vector<Point>& pts, std::size_t min_points, std::optional<double> slope,
                                uint64_t& kept, double* error = nullptr) {
    std::vector<bool> keep;
    const auto line = robust_line(pts, min_points, slope, refine_min_spread_s, keep, error);
    kept = static_cast<uint64_t>(std::count(keep.begin(), keep.end(), true));
    return line;
}

}  // namespace

int64_t window_margin_frames(int64_t overlap_frames) {
    return std::max(
        min_margin_frames,
        static_cast<int64_t>(std::ceil(static_cast<double>(std::max<int64_t>(overlap_frames, 0)) * margin_per_frame)));
}

std::optional<Estimate> estimate(std::span<const float> a, std::span<const float> b, float offset_s,
                                 std::span<const float> a_rms, std::span<const float> b_rms) {
    const int64_t la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
    const int64_t q = num::round_to<int64_t>(offset_s * frames_per_second);
    // Guard the sums below against absurd offsets (saturated to the int64 range).
    if (q >= la || q <= -lb) return std::nullopt;
    const int64_t start = std::max<int64_t>(q, 0);
    const int64_t end = std::min(la, lb + q);
    if (end <= start || static_cast<float>(end - start) / frames_per_second < min_overlap_s) return std::nullopt;

    // Windows where either clip has only its room tone measure nothing but chance.
    const bool gated = a_rms.size() == a.size() && b_rms.size() == b.size();
    const SoundGate gate_a = gated ? SoundGate(a_rms) : SoundGate(), gate_b = gated ? SoundGate(b_rms) : SoundGate();
    const LevelSums level_a(gated ? a_rms : std::span<const float>{}),
        level_b(gated ? b_rms : std::span<const float>{});

    const int64_t margin_frames = window_margin_frames(end - start);
    correlate::Workspace ws;
    std::vector<float> xs, ys;
    for (int64_t s = 0; start + s + window_frames <= end; s += step_frames) {
        const int64_t bs = start - q + s;  // frame of b facing the window's first frame
        if (gated &&
            !(gate_a.heard(level_a.level(start + s, window_frames)) && gate_b.heard(level_b.level(bs, window_frames))))
            continue;
        const auto a_window = a.subspan(static_cast<std::size_t>(start + s), window_frames);
        const int64_t m = std::min(bs, margin_frames);
        const int64_t b_end = std::min(lb, bs + window_frames + margin_frames);
        const auto b_window = b.subspan(static_cast<std::size_t>(bs - m), static_cast<std::size_t>(b_end - (bs - m)));
        const auto r = correlate::best_match(a_window, b_window, window_min_overlap, ws);
        if (!r || !(r->confidence > window_min_confidence)) continue;
        xs.push_back(static_cast<float>(s) / frames_per_second);
        ys.push_back(static_cast<float>(q + (bs - m) - (start + s)) / frames_per_second - r->offset_s);
    }
    if (xs.size() < min_windows) return std::nullopt;

    // A minority of windows locked onto wrong lags (chance peaks of a wide search, a stretch of
    // unrelated sound) is left out rather than tilting the line.
    std::vector<Point> pts;
    for (std::size_t i = 0; i < xs.size(); ++i) pts.push_back({xs[i], ys[i]});
    std::vector<bool> keep;
    if (!robust_line(pts, min_windows, std::nullopt, min_residual_s, keep)) return std::nullopt;
    float count = 0.0f, sum_x = 0.0f, sum_y = 0.0f;
    for (std::size_t i = 0; i < xs.size(); ++i)
        if (keep[i]) {
            count += 1.0f;
            sum_x += xs[i];
            sum_y += ys[i];
        }
    const float mx = sum_x / count, my = sum_y / count;
    float sxx = 0.0f, sxy = 0.0f, syy = 0.0f;
    for (std::size_t i = 0; i < xs.size(); ++i)
        if (keep[i]) {
            sxx += (xs[i] - mx) * (xs[i] - mx);
            sxy += (xs[i] - mx) * (ys[i] - my);
            syy += (ys[i] - my) * (ys[i] - my);
        }
    if (!(sxx > 0.0f)) return std::nullopt;
    const float slope = sxy / sxx;
    float sse = 0.0f;
    for (std::size_t i = 0; i < xs.size(); ++i)
        if (keep[i]) {
            const float e = ys[i] - (my + slope * (xs[i] - mx));
            sse += e * e;
        }
    Estimate out;
    out.windows = static_cast<uint64_t>(count);
    out.ppm = slope * 1000000.0f;
    out.r_squared = syy > 0.0f ? 1.0f - sse / syy : 0.0f;
    // Three windows or more, so the scatter has a degree of freedom.
    out.ppm_error = std::sqrt(sse / (count - 2.0f) / sxx) * 1000000.0f;
    float first_x = xs.back(), last_x = xs.front();
    for (std::size_t i = 0; i < xs.size(); ++i)
        if (keep[i]) {
            first_x = std::fmin(first_x, xs[i]);
            last_x = std::fmax(last_x, xs[i]);
        }
    out.span_s = last_x - first_x;
    // The deviation y is the expected lag minus the measured one, so the measured offset at a
    // point is the rounded offset minus the fitted deviation there; b's first frame faces
    // a's frame q, (q - start) / 62.5 s from the start of the overlap. A window measures the lag
    // about its middle, half a window after the x it is counted at (which moves only the line's
    // intercept: 10 ms at 1,000 ppm).
    const float x_b = static_cast<float>(q - start - window_frames / 2) / frames_per_second;
    out.intercept_s = static_cast<float>(q) / frames_per_second - (my + slope * (x_b - mx));
    return out;
}

namespace {

constexpr double refine_window_s = 1.0;
constexpr double refine_narrow_s = 0.0015;  // around their line, in all windows
// Searches of all windows about their line at most, and how little the line moves when settled.
constexpr int max_close_passes = 4;
constexpr double close_settled_s = 0.0002;
// The widest search: half an hour's drift at 1,100 ppm, the most a clip placed about its middle
// can be off at its ends; it searches 32,000 lags in each of the first windows.
constexpr double max_search_s = 2.0;
constexpr std::size_t refine_coarse_points = 24;
constexpr std::size_t align_coarse_points = 8;  // with the widest search: enough for an intercept alone
// Windows searched widely at most (with the closest search; fewer with a wider one), a few at a
// time, while those searched find no line: sparse sound that the first few miss is found,
// unrelated sound costs no more than this.
constexpr std::size_t max_coarse_windows = 48;
constexpr double refine_min_step_s = 2.0;
constexpr std::size_t refine_max_points = 200;
constexpr std::size_t align_max_points = 48;  // an intercept alone settles with far fewer
constexpr std::size_t refine_min_points = 8;
constexpr std::size_t align_min_points = 4;
constexpr double refine_min_peak = 0.5;  // normalised correlation a window needs
// Samples of b kept past each window read for its level: a window drawn out by up to 1,750 ppm.
constexpr int64_t kept_past_window = 16;

// Lags of one-second windows of b against a, read window by window: neither series is held.
// Windows start on a grid of b's samples fixed by b's length alone, so that guesses a little
// apart measure the same windows and give the same points.
class LagSweep {
  public:
    LagSweep(const Series& a, const Series& b, double rate_hz, double search_s)
        : a_(a),
          b_(b),
          rate_(rate_hz),
          search_s_(search_s),
          la_(std::max<int64_t>(a.size, 0)),
          lb_(std::max<int64_t>(b.size, 0)),
          w_(num::round_to<int64_t>(refine_window_s * rate_hz)),
          wide_(num::round_to<int64_t>(search_s * rate_hz)),
          narrow_(std::max<int64_t>(2, num::round_to<int64_t>(refine_narrow_s * rate_hz))),
          kept_around_(std::min(wide_, num::round_to<int64_t>(guess_search_s * rate_hz))) {
        const double b_s = static_cast<double>(lb_) / rate_hz;
        step_ = std::max<int64_t>(
            1, num::round_to<int64_t>(std::max(refine_min_step_s, b_s / static_cast<double>(refine_max_points)) *
                                      rate_hz));
    }

    bool usable() const { return rate_ > 0 && w_ >= 16 && wide_ >= 2; }

    // The grid windows of b whose widest search lies inside a where the guess line puts them.
    std::vector<int64_t> windows(const Line& guess) const {
        std::vector<int64_t> out;
        const double per_b = 1.0 + guess.s;
        if (!(per_b > 0)) return out;
        const double u_first = std::max(0.0, (search_s_ - guess.c) / per_b);
        const double u_last = std::min(static_cast<double>(lb_ - w_) / rate_,
                                       (static_cast<double>(la_ - w_) / rate_ - search_s_ - guess.c) / per_b);
        if (!(u_last >= u_first)) return out;
        const int64_t first = static_cast<int64_t>(std::ceil(u_first * rate_ / static_cast<double>(step_)));
        const int64_t last = static_cast<int64_t>(std::floor(u_last * rate_ / static_cast<double>(step_)));
        for (int64_t k = first; k <= last; ++k) out.push_back(k * step_);
        return out;
    }

    // The windows (b's first samples) where both clips have sound: b's window and a's window
    // facing it under the guess, each heard against the levels of its clip's other windows.
    std::vector<int64_t> heard(const std::vector<int64_t>& starts, const Line& guess) {
        std::vector<float> level_a, level_b;
        for (const int64_t bs : starts) {
            const double t = static_cast<double>(bs) / rate_;
            const int64_t as = std::clamp<int64_t>(num::round_to<int64_t>((guess.c + t * (1.0 + guess.s)) * rate_), 0,
                                                   std::max<int64_t>(la_ - w_, 0));
            level_b.push_back(static_cast<float>(kept_level(b_, kept_b_, bs, bs, 0, kept_past_window)));
            level_a.push_back(static_cast<float>(kept_level(a_, kept_a_, bs, as, kept_around_, kept_around_)));
        }
        const SoundGate gate_a(level_a), gate_b(level_b);
        std::vector<int64_t> out;
        for (std::size_t k = 0; k < starts.size(); ++k)
            if (gate_a.heard(level_a[k]) && gate_b.heard(level_b[k])) {
                out.push_back(starts[k]);
                level_b_[starts[k]] = level_b[k];
            } else {
                kept_a_.erase(starts[k]);
                kept_b_.erase(starts[k]);
            }
        return out;
    }

    // The points of the windows (b's first samples), searched within `search` samples of where
    // the line puts them; windows that measure nothing clearly are left out.
    std::vector<Point> measure(std::span<const int64_t> starts, const Line& guess, bool wide) {
        std::vector<Point> pts;
        for (const int64_t bs : starts)
            if (const auto p = measure_one(bs, guess, wide ? wide_ : narrow_)) pts.push_back(*p);
        return pts;
    }

    // Up to `count` of the windows (heard ones), b's loudest first, in grid order: where b hears
    // the event only in a few short stretches that its gate does not tell from its room tone,
    // windows spread evenly fall mostly between them.
    std::vector<int64_t> loudest(const std::vector<int64_t>& starts, std::size_t count) const {
        std::vector<std::pair<float, int64_t>> by_level;
        for (const int64_t bs : starts) {
            const auto l = level_b_.find(bs);
            by_level.emplace_back(l == level_b_.end() ? 0.0f : l->second, bs);
        }
        std::stable_sort(by_level.begin(), by_level.end(),
                         [](const auto& x, const auto& y) { return x.first > y.first; });
        std::vector<int64_t> out;
        for (std::size_t k = 0; k < std::min(count, by_level.size()); ++k) out.push_back(by_level[k].second);
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    // Samples of a series read for a window's level, kept (under b's window) for the measures that
    // follow: a sample's value depends on its place alone, so they are those a read would give.
    // Taken without clearing: the read fills them (zeroing them first cost a sixth of the reading).
    struct Kept {
        int64_t first = 0;
        std::size_t count = 0;
        std::unique_ptr<float[]> samples;
    };

    // level(series, from), read with up to `before` and `after` samples more on either side and
    // kept under bs: b's window with a few past it (drawn out by a drift), a's with the search
    // about it.
    double kept_level(const Series& series, std::map<int64_t, Kept>& kept, int64_t bs, int64_t from, int64_t before,
                      int64_t after) {
        const int64_t size = std::max<int64_t>(series.size, 0);
        if (from < 0 || from + w_ > size) return 0.0;
        Kept& k = kept[bs];
        k.first = std::max<int64_t>(0, from - before);
        k.count = static_cast<std::size_t>(std::min(size, from + w_ + after) - k.first);
        k.samples = std::make_unique_for_overwrite<float[]>(k.count);
        if (!series.read(k.first, k.count, k.samples.get())) {
            failed_ = true;
            kept.erase(bs);
            return 0.0;
        }
        const float* window = k.samples.get() + (from - k.first);
        return std::sqrt(dot(window, window, w_) / static_cast<double>(w_));
    }

    // The series' samples [from, from + count) into out, from what is kept under bs where it
    // holds them.
    bool read_kept(const Series& series, const std::map<int64_t, Kept>& kept, int64_t bs, int64_t from,
                   std::size_t count, float* out) const {
        const auto k = kept.find(bs);
        if (k == kept.end() || from < k->second.first ||
            from + static_cast<int64_t>(count) > k->second.first + static_cast<int64_t>(k->second.count))
            return series.read(from, count, out);
        std::copy_n(k->second.samples.get() + (from - k->second.first), count, out);
        return true;
    }

    std::optional<Point> measure_one(int64_t bs, const Line& guess, int64_t search) {
        if (bs < 0 || bs + w_ > lb_) return std::nullopt;
        const double t = static_cast<double>(bs) / rate_;
        const int64_t as = num::round_to<int64_t>((guess.c + t * (1.0 + guess.s)) * rate_);
        if (as - search < 0 || as + search + w_ > la_) return std::nullopt;
        // b's window on a's clock: b's samples are 1 + s times as far apart there. Over a second,
        // a drift of 300 ppm moves a 3 kHz tone by most of a period from one end of the window to
        // the other, and its peak would spread over several lags of similar height.
        // The rate is taken to the whole ppm, so that lines a little apart measure the same.
        const double per_a = 1.0 + std::round((1.0 / (1.0 + guess.s) - 1.0) * 1e6) * 1e-6;
        const int64_t raw =
            std::min<int64_t>(lb_ - bs, static_cast<int64_t>(std::ceil(static_cast<double>(w_) * per_a)) + 2);
        wr_.resize(static_cast<std::size_t>(raw));
        wa_.resize(static_cast<std::size_t>(2 * search + w_));
        if (!read_kept(b_, kept_b_, bs, bs, wr_.size(), wr_.data()) ||
            !read_kept(a_, kept_a_, bs, as - search, wa_.size(), wa_.data())) {
            failed_ = true;
            return std::nullopt;
        }
        wb_.resize(static_cast<std::size_t>(w_));
        for (int64_t k = 0; k < w_; ++k) {
            const double at = static_cast<double>(k) * per_a;
            const auto i = std::min<int64_t>(static_cast<int64_t>(at), raw - 1);
            const auto f = static_cast<float>(at - static_cast<double>(i));
            const float lo = wr_[static_cast<std::size_t>(i)];
            const float hi = i + 1 < raw ? wr_[static_cast<std::size_t>(i + 1)] : lo;
            wb_[static_cast<std::size_t>(k)] = lo + f * (hi - lo);
        }
        // sq[k]: the sum of squares of a's window before its sample k, for each lag's energy.
        sq_.resize(wa_.size() + 1);
        sq_[0] = 0.0;
        for (std::size_t k = 0; k < wa_.size(); ++k) sq_[k + 1] = sq_[k] + static_cast<double>(wa_[k]) * wa_[k];
        const double eb = dot(wb_.data(), wb_.data(), w_);
        if (!(eb > 0)) return std::nullopt;
        // Every lag's sum of products at once, on the windows held as doubles (exactly).
        xd_.assign(wb_.begin(), wb_.end());
        yd_.assign(wa_.begin(), wa_.end());
        products_.resize(static_cast<std::size_t>(2 * search + 1));
        dots(xd_.data(), yd_.data(), w_, 2 * search + 1, products_.data());
        ncc_.assign(static_cast<std::size_t>(2 * search + 1), 0.0);
        int64_t best = -search;
        for (int64_t l = -search; l <= search; ++l) {
            const auto k = static_cast<std::size_t>(l + search);
            const double ea = sq_[k + static_cast<std::size_t>(w_)] - sq_[k];
            const double v = ea > 0 ? products_[k] / std::sqrt(ea * eb) : 0.0;
            ncc_[k] = v;
            if (v > ncc_[static_cast<std::size_t>(best + search)]) best = l;
        }
        // A peak at the edge of the search, or a weak one, measures nothing.
        const auto at = static_cast<std::size_t>(best + search);
        if (best == -search || best == search || !(ncc_[at] >= refine_min_peak)) return std::nullopt;
        const double ym = ncc_[at - 1], y0 = ncc_[at], yp = ncc_[at + 1];
        const double den = ym - 2.0 * y0 + yp;
        const double frac = den < 0 ? 0.5 * (ym - yp) / den : 0.0;
        // On a's clock the window's first samples line up: the lag is the one at b's time t.
        return Point{t, (static_cast<double>(as + best) + frac) / rate_ - t};
    }

  public:
    bool failed() const { return failed_; }  // a read failed

  private:
    const Series& a_;
    const Series& b_;
    double rate_;
    double search_s_;
    int64_t la_, lb_, w_, wide_, narrow_, step_ = 1;
    // Samples of a kept on either side of a window read for its level: the first windows are
    // searched that far about the guess, and the close searches about a line near it.
    int64_t kept_around_;
    bool failed_ = false;
    std::vector<float> wa_, wb_, wr_;
    std::vector<double> sq_, ncc_, xd_, yd_, products_;
    // The windows of b and of a facing them read for their levels, by b's first sample.
    std::map<int64_t, Kept> kept_a_, kept_b_;
    std::map<int64_t, float> level_b_;  // the heard windows' levels of b, by b's first sample
};

// A slope given that is this far off the windows' own still places them (5 ppm).
constexpr double max_slope_gap = 5e-6;

// robust_line; with a slope given, where the windows' own line (of a slope within max_slope_gap
// of it) leaves them further off the given one than half the close search, the windows that own
// line keeps, the intercept fitted with the given slope: a clock measured on a few short stretches
// far apart may be a ppm off, its stretches' ends a few ms apart, more than a line held to it
// leaves in and than the close search about it finds. guide: the line to search the windows about.
std::optional<Line> line_through(const std::vector<Point>& pts, std::size_t min_points, std::optional<double> slope,
                                 uint64_t& kept, Line& guide, double* error = nullptr) {
    auto line = robust_line(pts, min_points, slope, kept, error);
    if (line) guide = *line;
    if (!slope) return line;
    std::vector<bool> keep;
    const auto own = robust_line(pts, min_points, std::nullopt, refine_min_spread_s, keep);
    if (!own || !(std::fabs(own->s - *slope) <= max_slope_gap)) return line;
    const auto held = fit_line(pts, keep, min_points, slope);
    if (!held) return line;
    double off = 0;
    for (std::size_t i = 0; i < pts.size(); ++i)
        if (keep[i]) off = std::max(off, std::fabs(pts[i].y - (held->c + held->s * pts[i].x)));
    if (line && !(off > refine_narrow_s / 2.0)) return line;
    kept = static_cast<uint64_t>(std::count(keep.begin(), keep.end(), true));
    if (error) *error = 0.0;
    guide = *own;
    return held;
}

// Up to `count` of the windows, spread evenly over them.
std::vector<int64_t> spread(const std::vector<int64_t>& all, std::size_t count) {
    if (all.size() <= count) return all;
    std::vector<int64_t> out;
    for (std::size_t k = 0; k < count; ++k) out.push_back(all[k * (all.size() - 1) / (count - 1)]);
    return out;
}

struct Fitted {
    Line line;
    uint64_t kept = 0;
    double span_s = 0;
    double slope_error = 0;
};

// The windows of `all` not in `taken` (both in grid order).
std::vector<int64_t> not_taken(const std::vector<int64_t>& all, const std::vector<int64_t>& taken) {
    std::vector<int64_t> out;
    std::set_difference(all.begin(), all.end(), taken.begin(), taken.end(), std::back_inserter(out));
    return out;
}

// Only the grid's windows where both clips have sound are measured. A few of them (coarse_points,
// spread evenly) searched widely find the line, and more of them while they do not, up to
// max_coarse_windows; those (up to max_points, spread evenly) searched close to it refine it.
// With a slope given only the intercept is fitted.
std::optional<Fitted> sweep_fit(const Series& a, const Series& b, double rate_hz, const Line& guess,
                                std::optional<double> slope, std::size_t min_points, std::size_t coarse_points,
                                std::size_t max_points, double search_s) {
    LagSweep sweep(a, b, rate_hz, search_s);
    if (!sweep.usable()) return std::nullopt;
    const auto heard = sweep.heard(sweep.windows(guess), guess);
    if (sweep.failed()) return std::nullopt;
    // A wide search costs in proportion to its lags: fewer further windows for it.
    const std::size_t budget = std::min(
        heard.size(),
        std::max(coarse_points, static_cast<std::size_t>(static_cast<double>(max_coarse_windows) * guess_search_s /
                                                         std::max(search_s, guess_search_s))));
    uint64_t kept = 0;
    std::vector<int64_t> searched;
    std::vector<Point> coarse_pts;
    std::optional<Line> coarse;
    Line guide = guess;
    while (!coarse && searched.size() < budget) {
        const auto left = not_taken(heard, searched);
        const auto next = spread(left, std::min(coarse_points, budget - searched.size()));
        for (const auto& p : sweep.measure(next, guess, true)) coarse_pts.push_back(p);
        searched.insert(searched.end(), next.begin(), next.end());
        std::sort(searched.begin(), searched.end());
        if (sweep.failed()) return std::nullopt;
        coarse = line_through(coarse_pts, min_points, slope, kept, guide);
    }
    // No line on windows spread evenly: b may hear in a few short stretches far apart, that they
    // mostly miss. Its loudest windows are searched once more, and then refine the line.
    const bool loudest = !coarse;
    if (loudest) {
        const auto next = sweep.loudest(not_taken(heard, searched), budget);
        for (const auto& p : sweep.measure(next, guess, true)) coarse_pts.push_back(p);
        if (sweep.failed()) return std::nullopt;
        coarse = line_through(coarse_pts, min_points, slope, kept, guide);
    }
    if (!coarse) return std::nullopt;
    // The close search holds only a line within it: while the line it gives moves, the windows
    // are searched again about the new line (a coarse line a little off finds its windows' true
    // peaks at the edge of the close search, or a period of the sound away).
    std::vector<Point> pts;
    double error = 0;
    std::optional<Line> line = coarse;
    for (int pass = 0; pass < max_close_passes; ++pass) {
        std::vector<int64_t> near;
        const auto facing = sweep.windows(guide);
        std::set_intersection(heard.begin(), heard.end(), facing.begin(), facing.end(), std::back_inserter(near));
        const auto starts = loudest ? sweep.loudest(near, max_points) : spread(near, max_points);
        const Line about = guide;
        pts = sweep.measure(starts, about, false);
        line = line_through(pts, min_points, slope, kept, guide, &error);
        if (!line || sweep.failed()) return std::nullopt;
        if (starts.empty()) break;
        const double first = static_cast<double>(starts.front()) / rate_hz,
                     last = static_cast<double>(starts.back()) / rate_hz;
        const double moved = std::max(std::fabs(guide.c + guide.s * first - (about.c + about.s * first)),
                                      std::fabs(guide.c + guide.s * last - (about.c + about.s * last)));
        if (!(moved > close_settled_s)) break;
    }
    double lo = 0, hi = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        lo = i == 0 ? pts[i].x : std::min(lo, pts[i].x);
        hi = i == 0 ? pts[i].x : std::max(hi, pts[i].x);
    }
    return Fitted{*line, kept, hi - lo, error};
}

bool plausible_guess(double rate_hz, double intercept_s, double ppm) {
    return rate_hz > 0 && std::isfinite(intercept_s) && std::isfinite(ppm) && std::fabs(ppm) <= 10000.0;
}

}  // namespace

std::optional<Refined> refine(std::span<const float> a, std::span<const float> b, double rate_hz, double intercept_s,
                              double ppm) {
    return refine(in_memory(a), in_memory(b), rate_hz, intercept_s, ppm);
}

Series in_memory(std::span<const float> samples) {
    return Series{static_cast<int64_t>(samples.size()), [samples](int64_t from, std::size_t count, float* out) {
                      std::copy_n(samples.begin() + from, count, out);
                      return true;
                  }};
}

std::optional<Refined> refine(const Series& a, const Series& b, double rate_hz, double intercept_s, double ppm) {
    if (!plausible_guess(rate_hz, intercept_s, ppm)) return std::nullopt;
    // Lags are a's time minus b's time, so the guess is the line c + s u with 1 + s = 1 / (1 + ppm).
    const Line guess{intercept_s, 1.0 / (1.0 + ppm * 1e-6) - 1.0};
    const auto fitted = sweep_fit(a, b, rate_hz, guess, std::nullopt, refine_min_points, refine_coarse_points,
                                  refine_max_points, guess_search_s);
    if (!fitted) return std::nullopt;
    Refined out;
    out.points = fitted->kept;
    // a's time = c + u (1 + s), so b's frames run 1 / (1 + s) times as fast as a's.
    out.ppm = (1.0 / (1.0 + fitted->line.s) - 1.0) * 1e6;
    out.intercept_s = fitted->line.c;
    out.span_s = fitted->span_s;
    // ppm = (1 / (1 + s) - 1) 1e6 changes by 1e6 / (1 + s)^2 per unit of s.
    out.ppm_error = fitted->slope_error * 1e6 / ((1.0 + fitted->line.s) * (1.0 + fitted->line.s));
    return out;
}

std::optional<Refined> align(const Series& a, const Series& b, double rate_hz, double intercept_s, double ppm,
                             double search_s) {
    if (!plausible_guess(rate_hz, intercept_s, ppm) || std::isnan(search_s)) return std::nullopt;
    const double slope = 1.0 / (1.0 + ppm * 1e-6) - 1.0;
    const double search = std::clamp(search_s, guess_search_s, max_search_s);
    // A close search is cheap: as many windows as the refinement's, so that a few windows whose
    // peak falls a period of the sound off (voices, tones) cannot carry the line; a wide one
    // searches a few.
    const std::size_t coarse =
        std::clamp(static_cast<std::size_t>(static_cast<double>(refine_coarse_points) * guess_search_s / search),
                   align_coarse_points, refine_coarse_points);
    const auto fitted =
        sweep_fit(a, b, rate_hz, Line{intercept_s, slope}, slope, align_min_points, coarse, align_max_points, search);
    if (!fitted) return std::nullopt;
    return Refined{fitted->kept, ppm, fitted->line.c, fitted->span_s, 0.0};
}

}  // namespace synccore::drift
