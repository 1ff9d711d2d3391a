/** Version texts of the update check. */

/** Trimmed, without one leading "v" or "V". */
export function normalizeVersion(value: unknown): string {
  const text = typeof value === 'string' ? value.trim() : ''
  return /^[vV]/.test(text) ? text.slice(1) : text
}

function parts(version: string): number[] {
  return normalizeVersion(version)
    .split(/[.-]/)
    .map((part) => {
      const digits = /^\d+/.exec(part)
      return digits ? Number.parseInt(digits[0], 10) : 0
    })
}

/** Negative, zero or positive as `a` is older than, equal to or newer than `b`; missing parts count 0. */
export function compareVersions(a: string, b: string): number {
  const pa = parts(a)
  const pb = parts(b)
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const diff = (pa[i] ?? 0) - (pb[i] ?? 0)
    if (diff !== 0) return diff < 0 ? -1 : 1
  }
  return 0
}
