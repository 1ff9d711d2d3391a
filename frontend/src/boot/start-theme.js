// Chooses the colour theme before any style sheet arrives, so the first paint
// already has the right background. The build inlines this file into index.html
// (see build/plugins.ts); it therefore stays plain ES5 with no imports.

/**
 * @param {() => (string | null)} readStored returns the stored "corvanta-theme" value; may throw
 * @param {() => boolean} prefersLight whether the system prefers a light scheme; may throw
 * @returns {"light" | "dark"}
 */
export function startTheme(readStored, prefersLight) {
  var stored = null;
  try {
    stored = readStored();
  } catch (e) {
    stored = null;
  }
  if (typeof stored !== "string") return "light";
  var value = stored;
  try {
    var parsed = JSON.parse(stored);
    if (typeof parsed === "string") value = parsed;
  } catch (e) {
    // Not JSON: a plain value such as dark.
  }
  if (value === "dark") return "dark";
  if (value === "auto") {
    try {
      return prefersLight() ? "light" : "dark";
    } catch (e) {
      return "dark";
    }
  }
  return "light";
}
