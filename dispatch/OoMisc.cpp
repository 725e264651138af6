/*
 * Builds the base component and publishes its Version property, whose setter discards every value
 * it is given.
 */
#include "dispatch/OoMisc.h"

TApdBaseComponent::TApdBaseComponent(TComponent* owner) : TComponent(owner) {
  PublishProperty("Version", this, &TApdBaseComponent::Version, &TApdBaseComponent::SetVersion);
}

void TApdBaseComponent::SetVersion(const std::string& /*value*/) {}
