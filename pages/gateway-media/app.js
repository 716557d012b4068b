// Placeholder: media generation is not part of this build.
document.getElementById("app").textContent = "此版本未包含创作功能（not available in this build）。";
