/**
 * The material service's two calls the clone dialog uses. They are looked up at
 * call time, so the dialog still opens (and says so) where that service is absent.
 */
import * as bindings from '@/lib/bindings.gen'

type Method = (...args: unknown[]) => Promise<any>

function materialMethod(name: string): Method {
  const service = (bindings as unknown as Record<string, Record<string, Method> | undefined>)['Material']
  const fn = service?.[name]
  return fn ?? (() => Promise.reject(new Error('素材服务暂不可用')))
}

export interface PickerMaterial {
  id: number
  title: string
  duration: number
  class: string
  path: string
}

export interface MaterialQuery {
  ClassID: number
  Keyword: string
  ParseStatus: number
  Duration: string
  Sort: string
  Page: number
  Size: number
}

export function listMaterials(q: MaterialQuery): Promise<{ list: PickerMaterial[] | null; total: number }> {
  return materialMethod('ListMaterials')(q)
}

export function getMaterialAudio(id: number): Promise<{ audio: { start: number; end: number; text: string }[] | null }> {
  return materialMethod('GetMaterialAudio')(id)
}
