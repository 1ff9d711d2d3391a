/** Sizes for people, 1024-based: "0 B", "12 KB", "1.5 MB", "3.2 GB". */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes === 0) return '0 B'
  const KiB = 1024
  const MiB = KiB * 1024
  const GiB = MiB * 1024
  if (bytes >= GiB) return `${(bytes / GiB).toFixed(1)} GB`
  if (bytes >= MiB) return `${(bytes / MiB).toFixed(1)} MB`
  return `${Math.max(1, Math.round(bytes / KiB))} KB`
}
