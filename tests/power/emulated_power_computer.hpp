// An emulated computer with powercfg and reg installed, sharing one call log.
#pragma once

#include <memory>

#include "platform/emu/computer.hpp"
#include "platform/emu/tools/powercfg.hpp"
#include "platform/emu/tools/reg.hpp"

namespace kv::test {

struct EmulatedPowerComputer {
    std::shared_ptr<emu::ToolCallLog> log = std::make_shared<emu::ToolCallLog>();
    std::shared_ptr<emu::PowerCfgState> power = emu::make_laptop_power_state();
    std::shared_ptr<emu::RegistryState> registry = std::make_shared<emu::RegistryState>();

    // A laptop with the Balanced plan only, active, hibernation supported
    // but off, and no Start-menu setting in the registry.
    EmulatedPowerComputer() {
        emu::Computer::instance().clear();
        power->log = log;
        registry->log = log;
        emu::install_powercfg(emu::Computer::instance(), power);
        emu::install_reg(emu::Computer::instance(), registry);
    }

    void add_scheme(const char* guid, const char* name) {
        power->schemes.push_back(emu::PowerCfgState::laptop_scheme(guid, name));
    }
    // Active plan settings that never sleep.
    void never_sleep(const std::string& guid) {
        auto* s = power->find(guid);
        s->values["STANDBYIDLE"] = {0, 0};
        s->values["HYBRIDSLEEP"] = {0, 0};
        s->values["LIDACTION"] = {2, 2};
        s->values["SBUTTONACTION"] = {2, 2};
        s->values["PBUTTONACTION"] = {3, 3};
    }
};

}  // namespace kv::test
