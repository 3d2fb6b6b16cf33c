// The controller's system monitor: die temperature and the two supply
// readings, from the settings (or a fault that replaces a supply). The
// minimum and maximum registers report the present reading as both, as on a
// card whose supplies never moved since power-on. The alarm and capacitor
// window registers are recorded only.
#include "model.h"

namespace card::detail {
namespace {

// Reading of a supply of `mv` millivolts: (V >> 6) x 3000 / 1024 mV.
u32 supply_code(u32 mv)
{
    u32 c = (mv * 1024 + 2999) / 3000;
    return (c << 6) & 0xFFFF;
}

// Reading of a die temperature: T x 503.975 / 65536 - 273.15 degrees C.
u32 temp_code(u32 c)
{
    double t = (c + 273.15) * 65536.0 / 503.975;
    return t >= 65535.0 ? 0xFFFF : static_cast<u32>(t);
}

}  // namespace

u32 Model::sysmon_read(u32 off) const
{
    u32 core = supply_code(faults.vccint_mv >= 0 ? static_cast<u32>(faults.vccint_mv) : s.vccint_mv);
    u32 aux = supply_code(faults.vccaux_mv >= 0 ? static_cast<u32>(faults.vccaux_mv) : s.vccaux_mv);
    switch (off) {
    case win::kSmDieTemp: {
        // The present reading in the low half, the highest seen in the high
        // half: both the present one, as for the supplies.
        const u32 t = temp_code(faults.die_temp_c >= 0 ? static_cast<u32>(faults.die_temp_c) : s.die_temp_c);
        return t | (t << 16);
    }
    case win::kSmVccInt: return core;
    case win::kSmVccAux: return aux;
    case win::kSmVccIntMinMax: return core | (core << 16);
    case win::kSmVccAuxMinMax: return aux | (aux << 16);
    default: return 0;
    }
}

}  // namespace card::detail
