// Small flag drawings for the language list, in a 30 × 20 view box scaled into the caller's box
// (16 × 8 px by default). Purely decorative: hidden from assistive technology.
import type { ReactNode } from 'react';
import type { LanguageId } from '../../locales';

/** A five-pointed star as polygon points: ten points from straight up, inner radius 0.382·R. */
export function starPoints(cx: number, cy: number, r: number, rotation: number): string {
  const points: string[] = [];
  for (let k = 0; k < 10; k++) {
    const angle = (k * Math.PI) / 5 - Math.PI / 2 + rotation;
    const d = k % 2 === 0 ? r : 0.382 * r;
    points.push(`${(cx + d * Math.cos(angle)).toFixed(2)},${(cy + d * Math.sin(angle)).toFixed(2)}`);
  }
  return points.join(' ');
}

const bandsH = (colors: string[]) => {
  const h = 20 / colors.length;
  return colors.map((c, i) => <rect key={c + i} x={0} y={i * h} width={30} height={h} fill={c} />);
};
const bandsV = (colors: string[]) =>
  colors.map((c, i) => <rect key={c + i} x={i * 10} y={0} width={10} height={20} fill={c} />);

// The bars of one trigram: each entry a whole bar or a broken one, from y 1.3 down.
function trigram(angle: number, bars: ('whole' | 'broken')[]) {
  return (
    <g key={angle} transform={`rotate(${angle} 15 10)`} fill="#000">
      {bars.map((b, i) => {
        const y = [1.3, 2.4, 3.5][i];
        return b === 'whole' ? (
          <rect key={i} x={13} y={y} width={4} height={0.7} />
        ) : (
          [
            <rect key={`${i}a`} x={13} y={y} width={1.7} height={0.7} />,
            <rect key={`${i}b`} x={15.3} y={y} width={1.7} height={0.7} />,
          ]
        );
      })}
    </g>
  );
}

const drawings: Record<LanguageId, () => ReactNode> = {
  en: () => (
    <>
      <rect width={30} height={20} fill="#012169" />
      <path d="M0,0 30,20 M30,0 0,20" stroke="#fff" strokeWidth={4} />
      <path d="M0,0 30,20 M30,0 0,20" stroke="#C8102E" strokeWidth={1.4} />
      <path d="M15,0 V20 M0,10 H30" stroke="#fff" strokeWidth={6} />
      <path d="M15,0 V20 M0,10 H30" stroke="#C8102E" strokeWidth={3.4} />
    </>
  ),
  de: () => (
    <>
      <rect y={0} width={30} height={6.67} fill="#000" />
      <rect y={6.67} width={30} height={6.67} fill="#DD0000" />
      <rect y={13.33} width={30} height={6.67} fill="#FFCE00" />
    </>
  ),
  uk: () => bandsH(['#0057B7', '#FFD700']),
  fr: () => bandsV(['#0055A4', '#fff', '#EF4135']),
  es: () => (
    <>
      <rect width={30} height={20} fill="#AA151B" />
      <rect y={5} width={30} height={10} fill="#F1BF00" />
    </>
  ),
  pl: () => bandsH(['#fff', '#DC143C']),
  it: () => bandsV(['#009246', '#fff', '#CE2B37']),
  hu: () => bandsH(['#CD2A3E', '#fff', '#436F4D']),
  tr: () => (
    <>
      <rect width={30} height={20} fill="#E30A17" />
      <circle cx={11} cy={10} r={5} fill="#fff" />
      <circle cx={12.25} cy={10} r={4} fill="#E30A17" />
      <polygon points={starPoints(17.6, 10, 2.4, 0)} fill="#fff" transform="rotate(-18 17.6 10)" />
    </>
  ),
  zh: () => (
    <>
      <rect width={30} height={20} fill="#EE1C25" />
      {(
        [
          [5, 5, 3, 0],
          [10, 2, 1, 0.6],
          [12, 4, 1, 0.3],
          [12, 7, 1, 0],
          [10, 9, 1, 0.5],
        ] as const
      ).map(([x, y, r, rot]) => (
        <polygon key={`${x},${y}`} points={starPoints(x, y, r, rot)} fill="#FFFF00" />
      ))}
    </>
  ),
  ko: () => (
    <>
      <rect width={30} height={20} fill="#fff" />
      <g transform="rotate(33.7 15 10)">
        <path d="M10,10 a5,5 0 0,1 10,0 a2.5,2.5 0 0,1 -5,0 a2.5,2.5 0 0,0 -5,0z" fill="#CD2E3A" />
        <path d="M20,10 a5,5 0 0,1 -10,0 a2.5,2.5 0 0,1 5,0 a2.5,2.5 0 0,0 5,0z" fill="#0047A0" />
      </g>
      {trigram(-56.3, ['whole', 'whole', 'whole'])}
      {trigram(56.3, ['whole', 'broken', 'whole'])}
      {trigram(123.7, ['broken', 'whole', 'broken'])}
      {trigram(-123.7, ['broken', 'broken', 'broken'])}
    </>
  ),
};

export function FlagIcon({ lang, width = 16, height = 8 }: { lang: LanguageId; width?: number; height?: number }) {
  return (
    <svg
      viewBox="0 0 30 20"
      width={width}
      height={height}
      preserveAspectRatio="xMidYMid meet"
      aria-hidden
      className="shrink-0 overflow-hidden rounded-[2px] ring-1 ring-[rgba(0,0,0,0.2)]"
    >
      {drawings[lang]()}
    </svg>
  );
}
