// Placeholder: the knowledge center is not part of this build.
document.getElementById("app").textContent = "此版本未包含知识中心（not available in this build）。";
