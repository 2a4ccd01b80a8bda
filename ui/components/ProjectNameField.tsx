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
  const [text, setText] = useState(shown);
  return (
    <input
      aria-label={t('app.projectNameAria')}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => {
        const commit = nameToCommit(text, name, shown);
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
export function ProjectNameField({ projectId, name, onRename }: { projectId: string; name: string; onRename: (name: string) => void }) {
  return <Field key={`${projectId}\u0000${name}`} name={name} onRename={onRename} />;
}
