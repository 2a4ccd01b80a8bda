-- A database as the first release left it: only migration 0001_init applied, with clips in
-- status 'synced' (offset set) and 'unsynced', their temp files and a sync run with one match.
-- The schema is a frozen copy of 0001_init, written independently of the library's script.
PRAGMA foreign_keys = ON;
CREATE TABLE _migration (name TEXT PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')));
CREATE TABLE project (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT 'Untitled', file_path TEXT,
  drift_correction INTEGER NOT NULL DEFAULT 1 CHECK (drift_correction IN (0,1)), temp_dir TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')));
CREATE TABLE track (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
  name TEXT NOT NULL, kind TEXT NOT NULL CHECK (kind IN ('video','audio')),
  source_kind TEXT NOT NULL DEFAULT 'folder' CHECK (source_kind IN ('folder','card_avchd','card_p2','card_xdcam','card_dcim','card_canonxf','nle','manual')),
  source_path TEXT, sort_order INTEGER NOT NULL DEFAULT 0, muted INTEGER NOT NULL DEFAULT 0 CHECK (muted IN (0,1)),
  volume REAL NOT NULL DEFAULT 1.0 CHECK (volume BETWEEN 0 AND 1), color TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')));
CREATE INDEX track_project_idx ON track(project_id, sort_order);
CREATE TABLE clip (id TEXT PRIMARY KEY, track_id TEXT NOT NULL REFERENCES track(id) ON DELETE CASCADE,
  file_path TEXT NOT NULL, display_name TEXT NOT NULL, kind TEXT NOT NULL CHECK (kind IN ('video','audio')),
  duration_s REAL NOT NULL CHECK (duration_s > 0), fps_num INTEGER, fps_den INTEGER,
  fps_assumed INTEGER NOT NULL DEFAULT 0 CHECK (fps_assumed IN (0,1)), sample_rate INTEGER, channels INTEGER,
  has_audio INTEGER NOT NULL DEFAULT 1 CHECK (has_audio IN (0,1)),
  has_video_preview INTEGER NOT NULL DEFAULT 0 CHECK (has_video_preview IN (0,1)),
  width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0,
  is_spanned INTEGER NOT NULL DEFAULT 0 CHECK (is_spanned IN (0,1)), spanned_parts TEXT NOT NULL DEFAULT '[]',
  file_size INTEGER, file_mtime TEXT, recorded_at TEXT, sort_order INTEGER NOT NULL DEFAULT 0,
  sync_status TEXT NOT NULL DEFAULT 'unsynced' CHECK (sync_status IN ('unsynced','synced','failed','too_short','no_audio')),
  sync_offset_s REAL, sync_confidence REAL, sync_group_id TEXT, drift_ppm REAL,
  drift_corrected INTEGER NOT NULL DEFAULT 0 CHECK (drift_corrected IN (0,1)), drift_audio_path TEXT,
  use_corrected_audio INTEGER NOT NULL DEFAULT 1 CHECK (use_corrected_audio IN (0,1)),
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  CONSTRAINT offset_iff_synced CHECK ((sync_status = 'synced') = (sync_offset_s IS NOT NULL)),
  CONSTRAINT fps_pair CHECK ((fps_num IS NULL) = (fps_den IS NULL)),
  CONSTRAINT drift_audio_iff_corrected CHECK ((drift_corrected = 1) = (drift_audio_path IS NOT NULL)),
  UNIQUE (track_id, file_path));
CREATE INDEX clip_track_idx ON clip(track_id, sort_order);
CREATE INDEX clip_status_idx ON clip(track_id, sync_status);
CREATE INDEX clip_group_idx ON clip(sync_group_id);
CREATE TABLE temp_file (id TEXT PRIMARY KEY, clip_id TEXT NOT NULL REFERENCES clip(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('pcm8k','features','peaks','drift_wav','thumb')), path TEXT NOT NULL UNIQUE,
  size_bytes INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')));
CREATE INDEX temp_file_clip_idx ON temp_file(clip_id, kind);
CREATE TABLE job (id TEXT PRIMARY KEY, project_id TEXT REFERENCES project(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('prepare','sync','export','purge_temp','thumbs')),
  status TEXT NOT NULL DEFAULT 'queued' CHECK (status IN ('queued','running','done','failed','cancelled')),
  cancel_requested INTEGER NOT NULL DEFAULT 0 CHECK (cancel_requested IN (0,1)),
  progress REAL NOT NULL DEFAULT 0 CHECK (progress BETWEEN 0 AND 1), phase TEXT, message TEXT,
  params TEXT NOT NULL DEFAULT '{}', error TEXT, started_at TEXT, finished_at TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')));
CREATE INDEX job_project_idx ON job(project_id, status);
CREATE UNIQUE INDEX job_one_active_per_project ON job(project_id, kind) WHERE status IN ('queued','running') AND kind IN ('sync','export');
CREATE TABLE sync_run (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
  job_id TEXT REFERENCES job(id) ON DELETE SET NULL, drift_correction INTEGER NOT NULL CHECK (drift_correction IN (0,1)),
  clips_total INTEGER NOT NULL DEFAULT 0, clips_synced INTEGER NOT NULL DEFAULT 0, clips_failed INTEGER NOT NULL DEFAULT 0,
  groups_found INTEGER NOT NULL DEFAULT 0, drift_tracks INTEGER NOT NULL DEFAULT 0, duration_ms INTEGER,
  engine_version TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')));
CREATE INDEX sync_run_project_idx ON sync_run(project_id, created_at);
CREATE TABLE sync_match (id TEXT PRIMARY KEY, sync_run_id TEXT NOT NULL REFERENCES sync_run(id) ON DELETE CASCADE,
  clip_a_id TEXT NOT NULL REFERENCES clip(id) ON DELETE CASCADE, clip_b_id TEXT NOT NULL REFERENCES clip(id) ON DELETE CASCADE,
  offset_s REAL NOT NULL, confidence REAL NOT NULL, accepted INTEGER NOT NULL DEFAULT 1 CHECK (accepted IN (0,1)),
  CHECK (clip_a_id <> clip_b_id));
CREATE INDEX sync_match_run_idx ON sync_match(sync_run_id);
CREATE INDEX sync_match_a_idx ON sync_match(clip_a_id);
CREATE INDEX sync_match_b_idx ON sync_match(clip_b_id);
CREATE TABLE export (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
  job_id TEXT REFERENCES job(id) ON DELETE SET NULL,
  format TEXT NOT NULL CHECK (format IN ('premiere','fcpx','resolve','vegas','audio_files','video_files')),
  options TEXT NOT NULL DEFAULT '{}', output_dir TEXT NOT NULL, output_paths TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL DEFAULT 'running' CHECK (status IN ('running','done','failed')), error TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')), finished_at TEXT);
CREATE INDEX export_project_idx ON export(project_id, created_at DESC);
CREATE TABLE preference (key TEXT PRIMARY KEY, value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')));
INSERT INTO _migration(name, applied_at) VALUES ('0001_init', '2024-03-01T09:00:00.000Z');

INSERT INTO project(id,name,drift_correction,created_at,updated_at) VALUES ('p1','Wedding',0,'2024-03-01T09:01:00.000Z','2024-03-01T09:02:00.000Z');
INSERT INTO track(id,project_id,name,kind,source_kind,source_path,sort_order,muted,volume,color,created_at,updated_at)
  VALUES ('t1','p1','Cam A','video','card_dcim','/media/A',0,0,0.75,'#ff0000','2024-03-01T09:01:01.000Z','2024-03-01T09:01:01.000Z');
INSERT INTO clip VALUES ('c1','t1','/media/A/C0001.MP4','C0001.MP4','video',61.25,25,1,0,48000,2,1,1,1920,1080,0,'[]',1048576,'2024-02-29T10:00:00Z','2024-02-29T09:59:00',0,'synced',12.5,9.25,'r0:0',3.5,1,'/tmp/c1.drift.wav',1,'2024-03-01T09:01:02.000Z','2024-03-01T09:01:03.000Z');
INSERT INTO clip VALUES ('c2','t1','/media/A/C0002.MP4','C0002.MP4','video',30.0,NULL,NULL,1,NULL,NULL,0,0,0,0,1,'["a","b"]',NULL,NULL,NULL,1,'unsynced',NULL,NULL,NULL,NULL,0,NULL,0,'2024-03-01T09:01:04.000Z','2024-03-01T09:01:05.000Z');
INSERT INTO temp_file(id,clip_id,kind,path,size_bytes,created_at) VALUES ('f1','c1','features','/tmp/c1.feat',4000,'2024-03-01T09:03:00.000Z');
INSERT INTO temp_file(id,clip_id,kind,path,size_bytes,created_at) VALUES ('f2','c2','peaks','/tmp/c2.peaks',800,'2024-03-01T09:03:01.000Z');
INSERT INTO job(id,project_id,kind,status,progress) VALUES ('j1','p1','sync','done',1);
INSERT INTO sync_run(id,project_id,job_id,drift_correction,clips_total,clips_synced,engine_version,created_at) VALUES ('r0','p1','j1',0,2,1,'0.3.0','2024-03-01T09:04:00.000Z');
INSERT INTO sync_match(id,sync_run_id,clip_a_id,clip_b_id,offset_s,confidence,accepted) VALUES ('m1','r0','c1','c2',-2.5,7.75,0);
