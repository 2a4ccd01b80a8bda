// Lint for the page: TypeScript's recommended rules and the rules of hooks.
import js from '@eslint/js';
import globals from 'globals';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

const upward = {
  group: ['**/stores/**', '**/components/**'],
  message: 'The client is the edge to the core: it holds no page state and no views, so it can be replaced alone.',
};
const shell = {
  group: ['**/client/bridge', '**/client/desktop', '**/client/preview'],
  message: 'Only the client talks to the shell: go through getBackend so that the preview and tests can stand in.',
};
const views = {
  group: ['**/components/**'],
  message: 'Stores hold state and actions; views read them, never the reverse.',
};
const leaves = {
  group: ['**/stores/**', '**/client/**'],
  message: 'Shared controls are leaves: they draw their props and report through callbacks.',
};
const data = {
  group: ['**/client/**', '**/stores/**', '**/components/**'],
  message: 'Catalogues are data that every layer reads; they read nothing of the page.',
};

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
    },
  },
  // The page's layers: client (the core's commands and events), stores (state and actions),
  // components (views). Each layer imports only what lies below it; tests may reach across. A file
  // matches one entry, as a later entry would replace an earlier one's list.
  layer(['client/**'], [upward]),
  layer(['stores/**'], [shell, views]),
  layer(['components/**', '*.tsx'], [shell], ['components/controls/**']),
  layer(['components/controls/**'], [shell, leaves]),
  layer(['locales/**'], [data]),
);

/** The files of one layer kept from importing what the patterns name, tests aside. */
function layer(files, patterns, ignores = []) {
  return {
    files,
    ignores: ['**/*.test.{ts,tsx}', '**/test-fixtures.ts', ...ignores],
    rules: { 'no-restricted-imports': ['error', { patterns }] },
  };
}
