/** How the account shows: display name, masked phone, UID and the preset avatars. */

export interface UserProfile {
  user_id?: number
  account_id?: number
  phone?: string
  nickname?: string
  avatar?: string
  role?: string
  balance?: number
  available?: number
}

export function maskPhone(phone: string | undefined): string {
  const v = phone ?? ''
  return v.length === 11 ? `${v.slice(0, 3)}****${v.slice(7)}` : v
}

export function displayName(user: UserProfile | null | undefined): string {
  if (!user) return '未命名用户'
  return user.nickname || maskPhone(user.phone) || '未命名用户'
}

export function uidText(user: UserProfile | null | undefined): string {
  if (user?.account_id) return String(user.account_id)
  if (user?.user_id) return String(user.user_id)
  return '--'
}

export interface AvatarPreset {
  key: string
  label: string
  /** Gradient colours of the round picture. */
  from: string
  to: string
}

export const AVATAR_PRESETS: readonly AvatarPreset[] = [
  { key: 'avatar-1', label: '星云', from: '#8b5cf6', to: '#3b82f6' },
  { key: 'avatar-2', label: '晴空', from: '#38bdf8', to: '#2563eb' },
  { key: 'avatar-3', label: '青野', from: '#34d399', to: '#0d9488' },
  { key: 'avatar-4', label: '暖阳', from: '#fbbf24', to: '#f97316' },
  { key: 'avatar-5', label: '桃夭', from: '#f9a8d4', to: '#ec4899' },
  { key: 'avatar-6', label: '暮紫', from: '#c084fc', to: '#7c3aed' },
  { key: 'avatar-7', label: '石墨', from: '#94a3b8', to: '#334155' },
  { key: 'avatar-8', label: '新芽', from: '#bef264', to: '#65a30d' },
]

export function avatarPreset(key: string | undefined): AvatarPreset | undefined {
  return AVATAR_PRESETS.find((p) => p.key === key)
}

/** The first character of the display name, for users without a preset avatar. */
export function avatarInitial(user: UserProfile | null | undefined): string {
  return [...displayName(user)][0] ?? '?'
}

/** Local storage: the last phone number that logged in with "记住登录状态" ticked. */
export const REMEMBER_PHONE_KEY = 'auth:remember_phone'
