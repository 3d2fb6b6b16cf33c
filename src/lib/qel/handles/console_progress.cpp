// Progress displays redrawn in place on standard output: the one-device bar
// and the several-device line, each with its own spinner and count of the
// characters it printed last (backspaced over before the next drawing).
#include <cstdarg>
#include <cstdio>

#include "console.h"
#include "zmc_cmd.h"

namespace {

constexpr char kSpinner[] = {'/', '-', '\\', '|'};
constexpr unsigned kBarWidth = 20;

struct display {
    unsigned printed;  // characters of the last drawing
    unsigned spin;     // next spinner position
};

display g_bar;
display g_multi;
bool g_bar_drawn;  // set by the first bar of util_show_progress, never cleared

char next_spin(display* d)
{
    char c = kSpinner[d->spin];
    d->spin = (d->spin + 1) % sizeof(kSpinner);
    return c;
}

void erase(display* d)
{
    for (unsigned i = 0; i < d->printed; ++i)
        std::fputc('\b', stdout);
    d->printed = 0;
}

// printf that counts what it printed into the display.
__attribute__((format(printf, 2, 3))) void put(display* d, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = std::vprintf(format, ap);
    va_end(ap);
    if (n > 0)
        d->printed += static_cast<unsigned>(n);
}

}  // namespace

void util_print_progress_bar(const char* label, uint16_t percent)
{
    erase(&g_bar);
    if (label != nullptr)
        put(&g_bar, "%s: ", label);
    put(&g_bar, "[");
    unsigned filled = percent / 5u;
    for (unsigned i = 0; i < filled; ++i)
        put(&g_bar, "=");
    for (unsigned i = filled; i < kBarWidth; ++i)
        put(&g_bar, " ");
    put(&g_bar, "] (%3d%%)", static_cast<int>(percent));
    if (percent <= 99)
        put(&g_bar, " %c", next_spin(&g_bar));
    std::fflush(stdout);
}

void util_show_progress(uint32_t, uint32_t, int16_t percent)
{
    if (percent >= 0 && percent <= 99) {
        g_bar_drawn = true;
        util_print_progress_bar(uzmc_progress_label(), static_cast<uint16_t>(percent));
    } else if (percent > 99 && g_bar_drawn) {
        util_print_progress_bar(uzmc_progress_label(), static_cast<uint16_t>(percent));
    }
    if (percent == 100 && g_bar_drawn) {
        std::printf("\n");
        std::fflush(stdout);
    }
}

void util_print_progress_multi(const char* label, const char* const* names, const uint16_t* percentages)
{
    erase(&g_multi);
    put(&g_multi, " %c ", next_spin(&g_multi));
    if (label != nullptr)
        put(&g_multi, "%s - ", label);
    for (size_t i = 0; names != nullptr && names[i] != nullptr; ++i) {
        if (i > 0)
            put(&g_multi, " | ");
        put(&g_multi, "%s: %3d%%", names[i], static_cast<int>(percentages[i]));
    }
    std::fflush(stdout);
}

void util_progress_reset()
{
    g_bar = display{};
    g_multi = display{};
    g_bar_drawn = false;
}
