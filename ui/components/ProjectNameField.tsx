// The header's project name: shows the name (or "Untitled project"), renames on leaving the field.
import { useState } from 'react';
import { useTranslate } from '../stores/translate';

/** Names the core gives new projects, shown as the translated "Untitled project". */
const UNTITLED_NAMES = ['Untitled', 'Новий проєкт'];

/** The trimmed text to rename to, or null when leaving the field commits nothing. */
export function nameToCommit(typed: string, stored: string, shown: string): string | null {
  const name = typed.trim();
  return name !== '' && name !== stored && name !== shown ? name : null;
}

function Field({ name, onRename }: { name: string; onRename: (name: string) => void }) {
  const t = useTranslate();
  const shown = UNTITLED_NAMES.includes(name) ? t('project.untitled') : name;
  // Only what the user typed: the untitled text is drawn in the language of the moment, so
  // leaving the field untouched after a language switch stores nothing.
  const [typed, setTyped] = useState<string | null>(null);
  return (
    <input
      aria-label={t('app.projectNameAria')}
      value={typed ?? shown}
      onChange={(e) => setTyped(e.target.value)}
      onBlur={() => {
        const commit = typed === null ? null : nameToCommit(typed, name, shown);
        // A renamed field keeps its text until the stored name arrives and recreates it.
        setTyped(commit);
        if (commit !== null) onRename(commit);
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter') e.currentTarget.blur();
      }}
      className="h-[16px] w-[260px] rounded-xs border border-transparent bg-transparent px-1 text-[13px] text-text-muted outline-none hover:border-border-strong focus:border-border-input focus:text-text focus-visible:shadow-none"
    />
  );
}

/** Created anew, dropping any edit, whenever the project or its stored name changes. */
export function ProjectNameField({
  projectId,
  name,
  onRename,
}: {
  projectId: string;
  name: string;
  onRename: (name: string) => void;
}) {
  return <Field key={`${projectId}\u0000${name}`} name={name} onRename={onRename} />;
}
