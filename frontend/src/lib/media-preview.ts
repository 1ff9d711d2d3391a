/** The frame's media preview dialog: one file at a time, by path and name. */
import { shallowRef } from 'vue'

export interface MediaPreview {
  path: string
  name: string
}

export const mediaPreview = shallowRef<MediaPreview | null>(null)

export function openMediaPreview(path: string, name?: string): void {
  mediaPreview.value = { path, name: name || path.split(/[\\/]/).pop() || path }
}

export function closeMediaPreview(): void {
  mediaPreview.value = null
}
