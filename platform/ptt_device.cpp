/*
 * Builds display text from a target; a daemon's model and baud never show.
 */
#include "platform/ptt_device.h"

namespace sonvex {

std::string DescribeCatTarget(const CatTarget& target) {
  if (target.daemon) return "rigctld at " + target.device;
  std::string text = "radio model " + std::to_string(target.model) + " at " + target.device;
  // 9600 appends ", 9600 baud"; 0 appends nothing.
  if (target.baud > 0) text += ", " + std::to_string(target.baud) + " baud";
  return text;
}

}  // namespace sonvex
