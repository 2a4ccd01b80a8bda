// The page's one button: five variants, three sizes, a loading state and a shortcut hint.
import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from 'react';
import { LoaderCircle } from 'lucide-react';
import { linuxKeys } from '../platform';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger' | 'icon';
export type ButtonSize = 'sm' | 'md' | 'lg';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  /** Shows a spinner and disables the button, whatever `disabled` says. */
  loading?: boolean;
  /** A shortcut hint such as "⌘E", drawn after the content. */
  kbd?: string;
  children?: ReactNode;
}

const variants: Record<ButtonVariant, string> = {
  primary: 'bg-accent text-on-accent shadow-raised enabled:hover:bg-accent-hover',
  secondary: 'bg-surface-raised text-text border border-border-strong enabled:hover:bg-surface-overlay',
  ghost: 'text-text-muted enabled:hover:bg-surface-raised enabled:hover:text-text',
  danger: 'bg-danger text-on-danger enabled:hover:opacity-90',
  icon: 'text-text-muted enabled:hover:bg-surface-raised enabled:hover:text-text h-[24px] w-[24px] p-0',
};
const sizes: Record<ButtonSize, string> = {
  sm: 'h-[20px] px-2 text-[12px] font-medium',
  md: 'h-[24px] px-3 text-[13px]',
  lg: 'h-[40px] px-[18px] text-[14px]',
};

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  {
    variant = 'secondary',
    size = 'md',
    loading = false,
    kbd,
    disabled,
    className = '',
    children,
    type = 'button',
    ...rest
  },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      disabled={loading || disabled}
      aria-busy={loading || undefined}
      className={[
        'inline-flex shrink-0 select-none items-center justify-center gap-2 whitespace-nowrap rounded-sm font-semibold',
        'transition-colors duration-fast ease-ui focus-visible:shadow-focus disabled:opacity-45 disabled:cursor-default',
        variants[variant],
        variant === 'icon' ? '' : sizes[size],
        className,
      ].join(' ')}
      {...rest}
    >
      {loading && <LoaderCircle aria-hidden size={14} className="animate-spin" />}
      {children}
      {kbd && (
        <span className="ml-1 rounded-xs border border-border-strong bg-surface-raised px-[5px] font-mono text-[11px] font-medium text-text-muted">
          {linuxKeys(kbd)}
        </span>
      )}
    </button>
  );
});
