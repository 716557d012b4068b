// Placeholder: media generation is not part of this build.
window.gatewayMediaState = { available: false };
