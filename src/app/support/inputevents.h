#pragma once
// The technician's input events as they come back in relay replies, turned
// into the platform events to post on the main display. Pure functions.

#include <QRect>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/inputinjector.h"

namespace tavrin::app::support {

// Key "code" names to the platform's virtual key codes (73 keys).
const std::map<std::string, int>& Keys();
// "shift", "ctrl", "alt", "meta" to their event flags; other names add nothing.
uint64_t ModifierFlags(const nlohmann::json& modifiers);

// The point for the fractions at keys kx, ky of an event: each value a
// number clamped to 0..1 (0 when absent or not a number), mapped onto the
// display as left + (width - 1) * nx, top + (height - 1) * ny.
QPointF EventPosition(const nlohmann::json& event, const char* kx, const char* ky, QRect display);

// The events to post for one input event, in order; empty for an unknown
// type or key.
std::vector<platform::InputAction> PlanEvent(const nlohmann::json& event, QRect display);

}  // namespace tavrin::app::support
