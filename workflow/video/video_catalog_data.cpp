// The built-in catalogues as one JSON text: the published source-mode catalogue and the
// published production-focus catalogue, unsealed (content_hash empty). They are decoded
// strictly and sealed once, at first use (video_source_mode_catalog.cpp,
// video_production_focus_catalog.cpp). testdata/video_contract_oracle.py reads this same
// text between the markers to recompute both seals.
#include "workflow/video/video_catalog_data.h"

#include "base/json/reader.h"
#include "workflow/definition.h"

namespace workflow {

// Gives the whole catalogue text as a view, without parsing or checking it; errors in the JSON
// show up only when BuiltInVideoCatalogMember reads it. Both catalogues sit side by side as
// members of one root object, and a caller picks one by name. The lists of names, and the roles,
// modes and definitions by their codes, stand in ascending byte order, so a new entry belongs at
// its sorted place: v2v.structural_reconstruction comes before v2v.style_remapping because "str"
// sorts before "sty". Each content_hash is left empty and each created_at is a literal rather than
// a clock reading, so the text is the same on every run.
std::string_view BuiltInVideoCatalogsJSON() {
  // In a raw string, quotes need no escaping and a backslash goes to the JSON reader as written,
  // but a C++ comment placed inside would become part of the JSON and break it. The literal ends
  // at the first closing parenthesis followed by catalogs and a quote, so that sequence must not
  // occur in the data. Names tie the parts together: a role in required_roles, optional_roles or
  // mode_capabilities_by_role is a role_mode from the roles list, and no mode lists a role as both
  // required and optional. Renaming a role therefore means changing each mode that uses it.
  static constexpr std::string_view kText = R"catalogs(
{
 "source_mode_catalog": {
  "schema": "tessiva.video_source_mode_catalog.v1",
  "catalog_id": "video.source.mode.catalog",
  "version": 1,
  "status": "published",
  "roles": [
   {
    "role_mode": "audio_reference",
    "display_name": "声音 / 音乐参考",
    "description": "提供获授权的声音、音乐或节奏参考，不改变视觉素材角色。",
    "compatible_media_types": [
     "audio",
     "video"
    ],
    "extraction_capabilities": [
     "video.source.audio.inspect",
     "video.source.media.inspect"
    ],
    "control_channels": [
     "audio.reference"
    ]
   },
   {
    "role_mode": "environment_background",
    "display_name": "场景 / 背景参考",
    "description": "提供环境布局、空间深度和背景视觉，不替代核心主体。",
    "compatible_media_types": [
     "image",
     "video"
    ],
    "extraction_capabilities": [
     "video.source.background.extract",
     "video.source.depth.extract",
     "video.source.media.inspect",
     "video.source.semantic.observe"
    ],
    "control_channels": [
     "scene.depth",
     "scene.environment"
    ]
   },
   {
    "role_mode": "motion_pose_base",
    "display_name": "运镜 / 动作参考",
    "description": "只提供镜头轨迹、人体姿态或物体运动，不授权复制其中的人物、商品与背景。",
    "compatible_media_types": [
     "video"
    ],
    "extraction_capabilities": [
     "video.source.camera_motion.extract",
     "video.source.media.inspect",
     "video.source.motion_pose.extract",
     "video.source.optical_flow.extract"
    ],
    "control_channels": [
     "camera.trajectory",
     "motion.object",
     "motion.pose"
    ]
   },
   {
    "role_mode": "outro_end_card",
    "display_name": "结尾贴片 / 买点",
    "description": "作为时间轴上的确定性贴片或叠加层，不参与生成式重绘。",
    "compatible_media_types": [
     "image",
     "video"
    ],
    "extraction_capabilities": [
     "video.source.media.inspect",
     "video.source.text_logo.extract"
    ],
    "control_channels": [
     "timeline.outro_overlay"
    ]
   },
   {
    "role_mode": "primary_subject",
    "display_name": "核心主体 / 商品",
    "description": "提供必须保持一致的主体外观、身份、结构、文字与材质事实。",
    "compatible_media_types": [
     "image",
     "video"
    ],
    "extraction_capabilities": [
     "video.source.features.extract",
     "video.source.geometry.extract",
     "video.source.media.inspect",
     "video.source.semantic.observe",
     "video.source.text_logo.extract"
    ],
    "control_channels": [
     "subject.appearance",
     "subject.geometry",
     "subject.identity",
     "subject.texture"
    ]
   },
   {
    "role_mode": "primary_timeline",
    "display_name": "原视频时间轴",
    "description": "提供需要保留、重绘或延展的原始镜头顺序与时间结构。",
    "compatible_media_types": [
     "video"
    ],
    "extraction_capabilities": [
     "video.source.geometry.track",
     "video.source.identity.track",
     "video.source.media.inspect",
     "video.source.semantic.observe"
    ],
    "control_channels": [
     "timeline.continuity",
     "timeline.structure"
    ]
   },
   {
    "role_mode": "style_ambience_guide",
    "display_name": "风格 / 调色参考",
    "description": "只提供色调、光影、质感与艺术氛围，不提供主体形状和事实。",
    "compatible_media_types": [
     "image",
     "video"
    ],
    "extraction_capabilities": [
     "video.source.media.inspect",
     "video.source.style.extract"
    ],
    "control_channels": [
     "look.color",
     "look.lighting",
     "look.style"
    ]
   },
   {
    "role_mode": "supporting_view",
    "display_name": "主体补充视角",
    "description": "补充同一主体的侧面、背面或局部细节，不单独发起另一条叙事。",
    "compatible_media_types": [
     "image",
     "video"
    ],
    "extraction_capabilities": [
     "video.source.features.extract",
     "video.source.geometry.extract",
     "video.source.media.inspect",
     "video.source.semantic.observe"
    ],
    "control_channels": [
     "subject.appearance_support",
     "subject.geometry_support"
    ]
   }
  ],
  "modes": [
   {
    "mode_code": "i2v.camera_trajectory",
    "supported_families": [
     "image_to_video",
     "multi_asset_bundle"
    ],
    "display_name": "围绕主体做镜头展示",
    "short_label": "受控运镜展示",
    "description": "估计可见几何后进行推近、横移或小幅绕拍；看不见的背面不会被当成真实事实。",
    "requirement_hint": "单图适合有限视差；完整环绕建议补充同一主体的多角度素材。",
    "required_roles": [
     {
      "role_mode": "primary_subject",
      "min_count": 1
     }
    ],
    "optional_roles": [
     "audio_reference",
     "environment_background",
     "outro_end_card",
     "style_ambience_guide",
     "supporting_view"
    ],
    "mode_capabilities_by_role": {
     "primary_subject": [
      "video.source.depth.extract",
      "video.source.surface_normal.extract"
     ],
     "supporting_view": [
      "video.source.multi_view.geometry.align"
     ]
    },
    "generation_shape": {
     "source_anchor_policy": "subject_geometry_anchor",
     "temporal_mapping": "camera_trajectory_projection",
     "subject_fidelity": "strict_visible_surface_preserve",
     "camera_policy": "planned_limited_novel_view",
     "scene_policy": "parallax_reconstruction_allowed",
     "occluded_geometry_policy": "unknown_unless_supported_by_additional_view"
    },
    "validation_assertions": [
     "occluded_geometry_must_remain_unknown",
     "primary_subject_required"
    ]
   },
   {
    "mode_code": "i2v.motion_source_guide",
    "supported_families": [
     "multi_asset_bundle"
    ],
    "display_name": "让主体跟随参考动作",
    "short_label": "动作迁移",
    "description": "核心主体负责外观，参考视频只负责动作和运镜，两类证据分别锁定。",
    "requirement_hint": "必须同时提供核心主体素材和一段获授权的动作 / 运镜参考视频。",
    "required_roles": [
     {
      "role_mode": "motion_pose_base",
      "min_count": 1,
      "max_count": 1
     },
     {
      "role_mode": "primary_subject",
      "min_count": 1
     }
    ],
    "optional_roles": [
     "audio_reference",
     "environment_background",
     "outro_end_card",
     "style_ambience_guide",
     "supporting_view"
    ],
    "mode_capabilities_by_role": {
     "motion_pose_base": [
      "video.source.motion_topology.validate"
     ],
     "primary_subject": [
      "video.source.identity_motion_compatibility.measure"
     ]
    },
    "generation_shape": {
     "source_anchor_policy": "appearance_and_identity_anchor",
     "temporal_mapping": "pose_and_motion_transfer",
     "subject_fidelity": "strict_identity_limited_deformation",
     "camera_policy": "reference_trajectory_or_explicit_override",
     "scene_policy": "separately_governed",
     "occluded_geometry_policy": "unknown_unless_supported_by_source"
    },
    "validation_assertions": [
     "motion_source_has_no_appearance_authority",
     "primary_subject_required",
     "single_motion_authority"
    ]
   },
   {
    "mode_code": "i2v.narrative_expansion",
    "supported_families": [
     "image_to_video",
     "multi_asset_bundle"
    ],
    "display_name": "从一张图扩展成短片",
    "short_label": "情节扩展",
    "description": "把原图作为身份和事实锚点，由后续导演与分镜逐步扩展动作、环境和情节。",
    "requirement_hint": "至少需要一张核心主体图片；新增人物、场景和动作仍受作品基线约束。",
    "required_roles": [
     {
      "role_mode": "primary_subject",
      "min_count": 1
     }
    ],
    "optional_roles": [
     "audio_reference",
     "environment_background",
     "outro_end_card",
     "style_ambience_guide",
     "supporting_view"
    ],
    "mode_capabilities_by_role": {
     "primary_subject": [
      "video.source.narrative_anchor.measure"
     ]
    },
    "generation_shape": {
     "source_anchor_policy": "frame_zero_identity_and_fact_anchor",
     "temporal_mapping": "shot_plan_progressive_expansion",
     "subject_fidelity": "strict_identity_controlled_motion",
     "camera_policy": "director_planned",
     "scene_policy": "invention_only_within_baseline_permissions",
     "occluded_geometry_policy": "unknown_or_explicitly_invented_not_claimed_as_fact"
    },
    "validation_assertions": [
     "invention_must_follow_baseline",
     "primary_subject_required"
    ]
   },
   {
    "mode_code": "i2v.static_anchor",
    "supported_families": [
     "image_to_video",
     "multi_asset_bundle"
    ],
    "display_name": "主体不动，环境有戏",
    "short_label": "主体静态锚定",
    "description": "锁定主体轮廓与关键细节，只让背景、光影或粒子产生受控动态。",
    "requirement_hint": "至少需要一张核心主体图片。",
    "required_roles": [
     {
      "role_mode": "primary_subject",
      "min_count": 1
     }
    ],
    "optional_roles": [
     "audio_reference",
     "environment_background",
     "outro_end_card",
     "style_ambience_guide",
     "supporting_view"
    ],
    "mode_capabilities_by_role": {
     "primary_subject": [
      "video.source.subject_mask.freeze"
     ]
    },
    "generation_shape": {
     "source_anchor_policy": "masked_subject_static_anchor",
     "temporal_mapping": "background_only_temporal_generation",
     "subject_fidelity": "strict_preserve",
     "camera_policy": "locked_or_micro_motion",
     "scene_policy": "background_effects_allowed",
     "occluded_geometry_policy": "not_generated"
    },
    "validation_assertions": [
     "primary_subject_required",
     "subject_region_must_not_receive_motion_denoise"
    ]
   },
   {
    "mode_code": "v2v.asset_extraction",
    "supported_families": [
     "multi_asset_bundle",
     "video_to_video"
    ],
    "display_name": "提炼素材，重新编排",
    "short_label": "素材提炼重编",
    "description": "从原视频提取多视角外观与事实，丢弃原时间轴后重新设计分镜。",
    "requirement_hint": "需要一段作为原始素材矿山的视频。",
    "required_roles": [
     {
      "role_mode": "primary_timeline",
      "min_count": 1,
      "max_count": 1
     }
    ],
    "optional_roles": [
     "audio_reference",
     "environment_background",
     "outro_end_card",
     "primary_subject",
     "style_ambience_guide",
     "supporting_view"
    ],
    "mode_capabilities_by_role": {
     "primary_timeline": [
      "video.source.multi_view.features.extract",
      "video.source.temporal_samples.select"
     ]
    },
    "generation_shape": {
     "source_anchor_policy": "extracted_fact_and_appearance_bible",
     "temporal_mapping": "source_timeline_discarded",
     "subject_fidelity": "fact_preserve_new_shots",
     "camera_policy": "director_replanned",
     "scene_policy": "director_replanned_within_permissions",
     "occluded_geometry_policy": "unknown_unless_observed_across_frames"
    },
    "validation_assertions": [
     "single_primary_timeline",
     "source_timing_has_no_authority"
    ]
   },
   {
    "mode_code": "v2v.motion_replication",
    "supported_families": [
     "multi_asset_bundle"
    ],
    "display_name": "复刻运镜与动作",
    "short_label": "运动轨迹复刻",
    "description": "参考视频只提供运动和镜头轨迹，新主体素材提供外观、结构与品牌事实。",
    "requirement_hint": "必须同时提供动作 / 运镜参考视频和新的核心主体素材。",
    "required_roles": [
     {
      "role_mode": "motion_pose_base",
      "min_count": 1,
      "max_count": 1
     },
     {
      "role_mode": "primary_subject",
      "min_count": 1
     }
    ],
    "optional_roles": [
     "audio_reference",
     "environment_background",
     "outro_end_card",
     "style_ambience_guide",
     "supporting_view"
    ],
    "mode_capabilities_by_role": {
     "motion_pose_base": [
      "video.source.motion_topology.validate"
     ],
     "primary_subject": [
      "video.source.identity_motion_compatibility.measure"
     ]
    },
    "generation_shape": {
     "source_anchor_policy": "new_subject_fact_anchor",
     "temporal_mapping": "reference_motion_transfer",
     "subject_fidelity": "new_subject_strict_preserve",
     "camera_policy": "reference_camera_trajectory",
     "scene_policy": "new_or_separately_governed",
     "occluded_geometry_policy": "unknown_unless_supported_by_new_subject_views"
    },
    "validation_assertions": [
     "motion_source_has_no_appearance_authority",
     "single_motion_authority"
    ]
   },
   {
    "mode_code": "v2v.structural_reconstruction",
    "supported_families": [
     "multi_asset_bundle",
     "video_to_video"
    ],
    "display_name": "保留动作镜头，替换局部",
    "short_label": "结构级重构",
    "description": "保留相机、动作与时间结构，只在明确授权的区域替换主体、背景、材质或音轨。",
    "requirement_hint": "需要一段作为权威时间轴的视频；如需换主体，请再添加核心主体素材。",
    "required_roles": [
     {
      "role_mode": "primary_timeline",
      "min_count": 1,
      "max_count": 1
     }
    ],
    "optional_roles": [
     "audio_reference",
     "environment_background",
     "outro_end_card",
     "primary_subject",
     "style_ambience_guide",
     "supporting_view"
    ],
    "mode_capabilities_by_role": {
     "primary_timeline": [
      "video.source.camera_motion.extract",
      "video.source.motion_pose.extract",
      "video.source.optical_flow.extract"
     ]
    },
    "generation_shape": {
     "source_anchor_policy": "timeline_structure_anchor",
     "temporal_mapping": "one_to_one_temporal_reconstruction",
     "subject_fidelity": "role_dependent",
     "camera_policy": "source_camera_strict_preserve",
     "scene_policy": "masked_region_replacement_only",
     "occluded_geometry_policy": "source_observation_authoritative"
    },
    "validation_assertions": [
     "replacement_regions_must_be_explicit",
     "single_primary_timeline"
    ]
   },
   {
    "mode_code": "v2v.style_remapping",
    "supported_families": [
     "multi_asset_bundle",
     "video_to_video"
    ],
    "display_name": "保留动作，重绘画面",
    "short_label": "画质与风格重绘",
    "description": "保留原视频的时间、动作和空间结构，重映射表面质感、色彩和视觉风格。",
    "requirement_hint": "需要一段原视频；可添加风格参考，但风格参考不拥有主体形状。",
    "required_roles": [
     {
      "role_mode": "primary_timeline",
      "min_count": 1,
      "max_count": 1
     }
    ],
    "optional_roles": [
     "audio_reference",
     "outro_end_card",
     "primary_subject",
     "style_ambience_guide",
     "supporting_view"
    ],
    "mode_capabilities_by_role": {
     "primary_timeline": [
      "video.source.depth.track",
      "video.source.edge.track",
      "video.source.optical_flow.extract"
     ]
    },
    "generation_shape": {
     "source_anchor_policy": "structure_and_motion_anchor",
     "temporal_mapping": "one_to_one_surface_remap",
     "subject_fidelity": "structure_preserve_texture_remap",
     "camera_policy": "source_camera_strict_preserve",
     "scene_policy": "style_remap_only",
     "occluded_geometry_policy": "source_observation_authoritative"
    },
    "validation_assertions": [
     "single_primary_timeline",
     "style_has_no_shape_authority"
    ]
   },
   {
    "mode_code": "v2v.temporal_outpainting",
    "supported_families": [
     "multi_asset_bundle",
     "video_to_video"
    ],
    "display_name": "向前或向后续写视频",
    "short_label": "时空延展",
    "description": "把原视频作为中间时间段，分析首尾状态、速度与连续性后向前或向后延展。",
    "requirement_hint": "需要一段连续原视频；新增内容必须通过首尾连续性和身份回归检查。",
    "required_roles": [
     {
      "role_mode": "primary_timeline",
      "min_count": 1,
      "max_count": 1
     }
    ],
    "optional_roles": [
     "audio_reference",
     "environment_background",
     "outro_end_card",
     "primary_subject",
     "style_ambience_guide",
     "supporting_view"
    ],
    "mode_capabilities_by_role": {
     "primary_timeline": [
      "video.source.motion_inertia.extract",
      "video.source.timeline_boundary.extract"
     ]
    },
    "generation_shape": {
     "source_anchor_policy": "source_timeline_boundary_anchor",
     "temporal_mapping": "bidirectional_temporal_extension",
     "subject_fidelity": "boundary_identity_continuity",
     "camera_policy": "boundary_velocity_continuation",
     "scene_policy": "boundary_consistent_extension",
     "occluded_geometry_policy": "unknown_unless_revealed_by_source"
    },
    "validation_assertions": [
     "boundary_continuity_required",
     "single_primary_timeline"
    ]
   }
  ],
  "content_hash": "",
  "created_at": "2026-07-27T00:00:00Z"
 },
 "production_focus_catalog": {
  "schema": "tessiva.video_production_focus_catalog.v1",
  "catalog_id": "video.production.focus.catalog",
  "version": 1,
  "status": "published",
  "definitions": [
   {
    "focus_type": "activity_story",
    "display_name": "表现活动与体验",
    "short_label": "活动",
    "description": "围绕真实活动、参与体验、动作与情绪展开。",
    "eligible_primary_kinds": [
     "activity",
     "mixed",
     "person"
    ],
    "default_protection_areas": [
     "event_truth",
     "performance",
     "safety"
    ]
   },
   {
    "focus_type": "brand_story",
    "display_name": "讲述品牌故事",
    "short_label": "品牌",
    "description": "围绕品牌识别、价值表达和品牌化叙事展开。",
    "eligible_primary_kinds": [
     "brand",
     "product",
     "text"
    ],
    "default_protection_areas": [
     "brand_identity",
     "color",
     "logo_text",
     "product_facts"
    ]
   },
   {
    "focus_type": "narrative_story",
    "display_name": "创作一段故事",
    "short_label": "故事",
    "description": "以多个真实目标组成受证据约束的叙事。",
    "eligible_primary_kinds": [
     "activity",
     "brand",
     "equipment",
     "mixed",
     "other",
     "person",
     "product",
     "scene",
     "text"
    ],
    "default_protection_areas": [
     "declared_authority",
     "narrative_continuity"
    ]
   },
   {
    "focus_type": "person_portrait",
    "display_name": "突出人物",
    "short_label": "人物",
    "description": "围绕人物身份、外貌、情绪与表现展开。",
    "eligible_primary_kinds": [
     "mixed",
     "person"
    ],
    "default_protection_areas": [
     "core_appearance",
     "face",
     "identity"
    ]
   },
   {
    "focus_type": "product_promotion",
    "display_name": "展示和销售商品",
    "short_label": "商品",
    "description": "围绕明确商品的外形、品牌、材质和卖点展开。",
    "eligible_primary_kinds": [
     "brand",
     "product"
    ],
    "default_protection_areas": [
     "color",
     "logo_text",
     "material_texture",
     "product_shape"
    ]
   },
   {
    "focus_type": "scene_atmosphere",
    "display_name": "营造场景与氛围",
    "short_label": "场景",
    "description": "以空间、环境、光线和气氛作为成片核心。",
    "eligible_primary_kinds": [
     "scene"
    ],
    "default_protection_areas": [
     "color",
     "lighting",
     "scene_structure"
    ]
   }
  ],
  "content_hash": "",
  "created_at": "2026-07-27T00:00:00Z"
 }
}
)catalogs";
  // The view refers to a string literal, which lives as long as the program, so callers may keep
  // it and nobody frees it. The text starts and ends with a line break, which JSON allows around a
  // value. In the focus definitions just above, eligible_primary_kinds overlap: person appears
  // under activity_story, narrative_story and person_portrait, so a kind alone does not settle on
  // one focus. The kinds equipment and other appear under narrative_story only; taking them out
  // there would leave them with no eligible focus at all.
  return kText;
}

namespace detail {

// Does the part of DecodeBuiltInVideoCatalog that does not depend on the record type: it reads the
// text, finds one member and hands it back as a generic JSON value, which the template then
// decodes strictly into its record. Only members of the root object can be found.
// "source_mode_catalog" succeeds, while "roles" fails because it lies one level further down.
// Nothing is cached here: every call reads the full text again, both catalogues included, even
// though it returns just one of them. A caller that needs the result often should therefore keep
// the decoded record.
base::Result<base::json::Value> BuiltInVideoCatalogMember(std::string_view member) {
  // The limit must leave room for the deepest nesting in the text, which is six containers: the
  // root object, source_mode_catalog, the modes list, one mode, its required_roles list and one
  // role entry. The lists inside mode_capabilities_by_role reach the same depth, and the focus
  // catalogue stops at five. A change that nests the data deeper has to stay within kMaxJsonDepth,
  // the same constant that DecodeStrictContractJSON passes for contract input. The parsed tree
  // belongs to this local result, and the pointers taken below are valid only while it exists.
  auto data = base::json::Read(BuiltInVideoCatalogsJSON(), {.max_depth = kMaxJsonDepth});
  // Passes on the reader's own error unchanged, so a caller can tell text that does not read from
  // a member that is absent, which has its own code further down. Since the two catalogues are
  // read as one text, a syntax slip in either of them, such as a missing comma in the focus
  // definitions, makes requests for the other fail as well. The check must come before data is
  // dereferenced, because a failed result holds no value to look into.
  if (!data) return std::unexpected(data.error());
  // IfObject yields a null pointer when the root is some other kind of value, a list for instance,
  // so the next line has to test it before use. The pointer borrows from data and owns nothing.
  const base::json::Object* all = data->IfObject();
  // Folds two failures into one null pointer: a root that is not an object, and an object without
  // the requested member. When the lookup succeeds, value points at the member inside the parsed
  // tree. For "production_focus_catalog" that is the object holding schema, definitions and the
  // other fields of that catalogue, without the enclosing root. The conditional also keeps Find
  // from being called through a null pointer.
  const base::json::Value* value = all ? all->Find(member) : nullptr;
  // The code is fixed and leaves out the requested name, so whoever reports it has to add which
  // member was asked for. It covers a misspelt argument as well as a key renamed in the text: the
  // literal above and the name passed to DecodeBuiltInVideoCatalog must change together. The
  // compiler cannot notice a mismatch, since both are plain strings; it appears only when the
  // catalogue is decoded.
  if (!value) return base::Fail("video_catalog_data_member_missing");
  // Returns a Value held by the result itself, not the pointer, because data is destroyed when
  // this function ends and a pointer into it would dangle. The pointer is to const, so the member
  // is copied out of the tree rather than moved. The value has passed only the general JSON read
  // so far; whether its keys and types fit the record is settled afterwards, when
  // DecodeBuiltInVideoCatalog calls FromValue with kStrict.
  return *value;
}

}  // namespace detail

}  // namespace workflow
