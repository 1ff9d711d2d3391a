/** Class lists of the UI's buttons. */

export type ButtonVariant = 'default' | 'brand' | 'ghost' | 'outline' | 'destructive'
export type ButtonSize = 'sm' | 'md' | 'icon'

const BASE =
  'inline-flex shrink-0 items-center justify-center gap-1.5 whitespace-nowrap rounded-lg text-sm font-medium transition-colors outline-none focus-visible:ring-2 focus-visible:ring-ring/60 disabled:pointer-events-none disabled:opacity-50 [&_svg]:shrink-0'

const VARIANTS: Record<ButtonVariant, string> = {
  default: 'bg-primary text-primary-foreground hover:bg-primary/90',
  brand: 'bg-brand text-white shadow-sm shadow-violet-500/20 hover:brightness-110',
  ghost: 'text-foreground/80 hover:bg-muted hover:text-foreground',
  outline: 'border border-input bg-card hover:bg-muted',
  destructive: 'bg-destructive text-destructive-foreground hover:bg-destructive/90',
}

const SIZES: Record<ButtonSize, string> = {
  sm: 'h-8 px-3',
  md: 'h-9 px-4',
  icon: 'size-8',
}

export function buttonClass(variant: ButtonVariant = 'default', size: ButtonSize = 'md'): string {
  return `${BASE} ${VARIANTS[variant]} ${SIZES[size]}`
}
